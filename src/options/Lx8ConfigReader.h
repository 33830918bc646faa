// The receiver's settings, read from a loaded configuration exactly as the library reads them,
// so that a check of a file outside the library agrees with what the library would take.
#ifndef VORN_LX8_CONFIG_READER_H
#define VORN_LX8_CONFIG_READER_H

#include <cstdint>
#include <cstring>
#include <string>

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

// Absent or empty: the rule's `off`, with nothing to report. Any other text is read as a base-10
// number as the other keys are, and a number outside the rule's range is brought to the nearest bound.
inline void ReadLx8ReceiveKey(const CIniReader& refIniReader, const Lx8ReceiveKeyRule& rule, Lx8ReceiveKey& refKey)
{
    // No value can hold a line feed, which ends its line: this default means the key is absent.
    static const char kAbsent[] = "\n";
    const std::string text = refIniReader.ReadString("config", rule.name, kAbsent);
    refKey = Lx8ReceiveKey{};
    refKey.present = text != kAbsent;
    refKey.value = rule.off;
    if (!refKey.present || text.empty())
    {
        return;
    }
    refKey.number = refIniReader.ReadInt64("config", rule.name, 0);
    refKey.outOfRange = refKey.number < rule.low || refKey.number > rule.high;
    refKey.value = refKey.number < rule.low    ? rule.low
                   : refKey.number > rule.high ? rule.high
                                               : static_cast<int32_t>(refKey.number);
}

// The optional keys of the receive path, in the order they are logged. Logs nothing.
inline void ReadLx8ReceiveOptions(const CIniReader& refIniReader, Lx8ReceiveOptions& refOptions)
{
    ReadLx8ReceiveKey(refIniReader, kRcvbufRule, refOptions.rcvbuf);
    ReadLx8ReceiveKey(refIniReader, kBusyPollUsRule, refOptions.busy_poll_us);
    ReadLx8ReceiveKey(refIniReader, kRecvBatchRule, refOptions.recv_batch);
}

}  // namespace Vorn_Lx8

#endif
