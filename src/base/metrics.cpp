#include "base/metrics.hpp"

namespace palaverly::base {

Metrics& metrics() {
  static Metrics instance;
  return instance;
}

}  // namespace palaverly::base
