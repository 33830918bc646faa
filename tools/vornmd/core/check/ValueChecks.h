// The checks of what the file says, each setting as the library will read it. They look at
// nothing but their arguments and the file.
#ifndef VORNMD_CORE_CHECK_VALUE_CHECKS_H
#define VORNMD_CORE_CHECK_VALUE_CHECKS_H

#include <cstdint>
#include <string>

#include "core/check/Check.h"
#include "include/StructType.h"

namespace vornmd
{

// Whether the file has the section the library reads, and a near miss when it has not.
SCheck CheckSection(const std::string& path);
SCheck CheckLogLevel(int32_t level, const SRawValue& raw);
SCheck CheckGroup(const std::string& group);
SCheck CheckPort(uint16_t port, const SRawValue& raw);
// For a file that holds the key: the batch the receive step will take.
SCheck CheckRecvBatch(const Vorn_Lx8::Lx8ReceiveKey& key, const SRawValue& raw);

}  // namespace vornmd

#endif
