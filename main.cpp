// The program's entry routine: the start-up chain, then the wait for a termination signal.
// The parts that plug into the chain (dashboard server, command-line actions, the tray's user
// interface) install their hooks here before it runs.
#include "app/bridge/start/start.hpp"

int main(int argc, char** argv) { return tray::app::bridge::start::Run(argc, argv); }
