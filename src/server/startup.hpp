#pragma once

namespace palaverly::server {

// The process's life: start-up in its order, then serving until the listener fails.
[[noreturn]] void run();

}  // namespace palaverly::server
