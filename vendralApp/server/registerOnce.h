// The registrars' one rule: a registrar enters its command on its first call only, through a
// flag of its own that starts as 1 and is cleared then, so that loading the library again or
// calling the registrar twice registers nothing twice.
// Threads: the host calls registrars from its loading thread.
#ifndef VENDRAL_REGISTERONCE_H
#define VENDRAL_REGISTERONCE_H

#include "dravsh/dravsh.h"

namespace tarvic {
namespace vendral {

inline void registerOnce(int& firstTime, const dravshFuncDef& funcDef, dravshCallFunc func) {
  if (firstTime) {
    firstTime = 0;
    dravshRegister(&funcDef, func);
  }
}

}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRAL_REGISTERONCE_H
