#include "process/procattr.h"

namespace quorvelin {

const std::string_view procattrRevision = "$Rev: 5347 $";

}  // namespace quorvelin
