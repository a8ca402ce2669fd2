#include "services/common/request_functions.hpp"

TREL_DEFINE_REQUEST_FUNCTIONS(skw)
