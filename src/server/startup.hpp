#pragma once

namespace palaverly::server {

// The process's life: start-up in its order, serving, and the stop on a signal, which ends every
// part in the reverse order and joins every thread. Returns the process's exit status; a
// failure at start (or of the listener) ends the process from within.
int run();

}  // namespace palaverly::server
