#include "internal/appinfo/appinfo.h"

#ifndef TESSIVANE_APP_VERSION
#define TESSIVANE_APP_VERSION "0.0.0-dev"
#endif
#ifndef TESSIVANE_APP_CHANNEL
#define TESSIVANE_APP_CHANNEL "dev"
#endif
#ifndef TESSIVANE_APP_COMMIT
#define TESSIVANE_APP_COMMIT ""
#endif
#ifndef TESSIVANE_APP_BUILT_AT
#define TESSIVANE_APP_BUILT_AT ""
#endif

namespace tessivane::appinfo {

const BuildValues& Stamp() {
  static const BuildValues values{TESSIVANE_APP_VERSION, TESSIVANE_APP_CHANNEL,
                                  TESSIVANE_APP_COMMIT, TESSIVANE_APP_BUILT_AT};
  return values;
}

const std::string& Version() {
  return Stamp().Version;
}

}  // namespace tessivane::appinfo
