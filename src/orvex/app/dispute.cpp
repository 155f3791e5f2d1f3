// Dispute bookkeeping. Filled later with the dispute results: the dedupe file is not read yet,
// so the map starts empty.

#include "orvex/app/app.hpp"

namespace orvex::app {

void OrvexApp::loadDisputeDedupeLocked() {}

}  // namespace orvex::app
