/*
 * Entry point: passes the command line to the launcher and returns its exit code.
 */
#include "orvex/launcher/launcher.hpp"

int main(int argc, char** argv) {
    return orvex::launcher::run(argc, argv);
}
