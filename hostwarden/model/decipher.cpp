/*
 * Holds the single definition of SvrPipeName that decipher.h declares extern.
 */
#include "hostwarden/model/decipher.h"

namespace hostwarden::model {

SharedValue<std::string> SvrPipeName;

}  // namespace hostwarden::model
