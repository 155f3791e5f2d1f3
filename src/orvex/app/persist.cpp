// Persistence of the chain index. Filled later with the key-value store and the JSON
// snapshot; until then the index lives in memory only and nothing is queued.

#include "orvex/app/app.hpp"

namespace orvex::app {

bool OrvexApp::initIndexStore() {
    return false;
}

void OrvexApp::loadIndexLocked() {}

void OrvexApp::startIndexPersistLoop() {}

void OrvexApp::queueIndexPersist(indexPersistTask) {}

}  // namespace orvex::app
