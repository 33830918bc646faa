// The receiver's five settings, read from a loaded configuration exactly as the library reads them,
// so that a check of a file outside the library agrees with what the library would take.
#ifndef VORN_LX8_CONFIG_READER_H
#define VORN_LX8_CONFIG_READER_H

#include <cstdint>
#include <cstring>

#include "include/DateType.h"
#include "include/StructType.h"
#include "public/config/IniReader.h"

namespace Vorn_Lx8
{

// The path as the library keeps it and looks the file up under: the first 255 bytes of lpConfig. True
// when the text was longer, so that the cut path may name another file than the one meant.
inline bool CopyConfigPath(const char* lpConfig, CConfigFileNameType& refPath) noexcept
{
    refPath.UnSafeCopyFrom(lpConfig);
    return lpConfig != nullptr && lpConfig[std::strlen(refPath)] != '\0';
}

// Absent keys take the defaults; a key that is present is used as it is, even empty. Each field is
// stored before the next key is read. Logs nothing.
inline void ReadLx8ConfigInfo(const CIniReader& refIniReader, Lx8ConfigInfo& refConfigInfo)
{
    refConfigInfo.log_level = static_cast<ELOGLEVEL>(refIniReader.ReadInt32("config", "log_level", 15));
    refConfigInfo.cpucore = refIniReader.ReadInt32("config", "cpucore", -1);
    refConfigInfo.multicast_addr.UnSafeCopyFrom(
        refIniReader.ReadString("config", "multicast_addr", "239.6.7.8").c_str());
    refConfigInfo.multicast_port = refIniReader.ReadUInt16("config", "multicast_port", 1234);
    refConfigInfo.local_addr.UnSafeCopyFrom(refIniReader.ReadString("config", "local_addr", "").c_str());
}

}  // namespace Vorn_Lx8

#endif
