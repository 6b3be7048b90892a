// The text helpers of the kernel-file readers: those of base/text.h, under the readers' names.
#pragma once

#include "base/text.h"

namespace agent::sys {

using agent::DigitsOnly;
using agent::Fields;
using agent::FieldsInto;
using agent::ForEachLine;
using agent::IsSpace;
using agent::NumError;
using agent::ParseDouble;
using agent::ParseInt64;
using agent::ParseUint64;
using agent::Trim;

}  // namespace agent::sys
