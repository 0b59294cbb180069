/*
 * Enters server::run; if that returns, main ends with status 0.
 */
#include "server/startup.hpp"

int main() { palaverly::server::run(); }
