// The configuration step as the receiver runs it: the file through CIniReader and ReadLx8ConfigInfo into
// Lx8ConfigInfo, then the copies the receiver makes of the address texts; the optional receive keys; then
// the same bytes in a file grown past the size bound, and a FIFO, both refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "include/StructType.h"
#include "src/options/Lx8ConfigReader.h"

namespace
{

// What UnSafeCopyFrom keeps of a text: its first 255 bytes, up to its first NUL.
std::string Kept(const std::string& text)
{
    return std::string(text.c_str()).substr(0, 255);
}

void CheckAddress(const Vorn_Lx8::CIPType& field, const std::string& read)
{
    VORN_FUZZ_CHECK(std::memchr(field.m_value, '\0', sizeof field.m_value) != nullptr);
    VORN_FUZZ_CHECK(std::string(static_cast<const char*>(field)) == Kept(read));

    // The receiver hands the texts on by copy and by conversion; both keep the same text.
    const Vorn_Lx8::CIPType copied = field;
    VORN_FUZZ_CHECK(std::strcmp(copied, field) == 0);
    Vorn_Lx8::CIPType assigned;
    assigned = field;
    VORN_FUZZ_CHECK(std::strcmp(assigned, field) == 0);
    Vorn_Lx8::CIPType recopied;
    recopied.UnSafeCopyFrom(field);
    VORN_FUZZ_CHECK(std::strcmp(recopied, field) == 0);
    const Vorn_Lx8::CIPType fromArray(field.m_value);
    VORN_FUZZ_CHECK(std::memcmp(fromArray.m_value, field.m_value, sizeof field.m_value) == 0);
}

// An optional key is off when absent or empty, else within its rule's range, and out of range only
// when the number in the file is.
void CheckReceiveKey(const Vorn_Lx8::CIniReader& reader, const Vorn_Lx8::Lx8ReceiveKeyRule& rule,
                     const Vorn_Lx8::Lx8ReceiveKey& key)
{
    const std::string text = reader.ReadString("config", rule.name, "\n");
    VORN_FUZZ_CHECK(key.present == (text != "\n"));
    if (!key.present || text.empty())
    {
        VORN_FUZZ_CHECK(key.value == rule.off && !key.outOfRange);
        return;
    }
    VORN_FUZZ_CHECK(key.number == reader.ReadInt64("config", rule.name, 0));
    VORN_FUZZ_CHECK(key.value >= rule.low && key.value <= rule.high);
    VORN_FUZZ_CHECK(key.outOfRange == (key.number != key.value));
}

// A FIFO of this process, refused at every input: an open that waited for a writer would end the run
// by libFuzzer's timeout.
const std::string& FifoPath()
{
    static const std::string path = []
    {
        const std::string fifo = vorn_fuzz::ScratchPath() + ".fifo";
        std::remove(fifo.c_str());
        VORN_FUZZ_CHECK(mkfifo(fifo.c_str(), 0600) == 0);
        return fifo;
    }();
    return path;
}

void RemoveFifo()
{
    std::remove(FifoPath().c_str());
}

// A refused file empties what the reader held before, so the five settings are the defaults.
void CheckRefused(Vorn_Lx8::CIniReader& reader, const std::string& path)
{
    VORN_FUZZ_CHECK(!reader.ReadConfig(path));
    Vorn_Lx8::Lx8ConfigInfo info{};
    Vorn_Lx8::ReadLx8ConfigInfo(reader, info);
    VORN_FUZZ_CHECK(info.log_level == 15 && info.cpucore == -1 && info.multicast_port == 1234);
    VORN_FUZZ_CHECK(std::strcmp(info.multicast_addr, "239.6.7.8") == 0 && info.local_addr.m_value[0] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = vorn_fuzz::WriteScratch(data, size);
    Vorn_Lx8::CIniReader reader;
    VORN_FUZZ_CHECK(reader.ReadConfig(path));

    Vorn_Lx8::Lx8ConfigInfo info{};
    Vorn_Lx8::ReadLx8ConfigInfo(reader, info);

    VORN_FUZZ_CHECK(info.log_level == static_cast<Vorn_Lx8::ELOGLEVEL>(reader.ReadInt32("config", "log_level", 15)));
    VORN_FUZZ_CHECK(info.cpucore == reader.ReadInt32("config", "cpucore", -1));
    VORN_FUZZ_CHECK(info.multicast_port == reader.ReadUInt16("config", "multicast_port", 1234));
    CheckAddress(info.multicast_addr, reader.ReadString("config", "multicast_addr", "239.6.7.8"));
    CheckAddress(info.local_addr, reader.ReadString("config", "local_addr", ""));

    Vorn_Lx8::Lx8ReceiveOptions options;
    Vorn_Lx8::ReadLx8ReceiveOptions(reader, options);
    CheckReceiveKey(reader, Vorn_Lx8::kRcvbufRule, options.rcvbuf);
    CheckReceiveKey(reader, Vorn_Lx8::kBusyPollUsRule, options.busy_poll_us);
    CheckReceiveKey(reader, Vorn_Lx8::kRecvBatchRule, options.recv_batch);

    // The whole record copies by value, as the receiver keeps it.
    const Vorn_Lx8::Lx8ConfigInfo copy = info;
    VORN_FUZZ_CHECK(std::strcmp(copy.multicast_addr, info.multicast_addr) == 0);
    VORN_FUZZ_CHECK(std::strcmp(copy.local_addr, info.local_addr) == 0);

    // A hole past the bound, nothing written: the size alone refuses the file, whatever its bytes.
    VORN_FUZZ_CHECK(truncate(path.c_str(), static_cast<off_t>(Vorn_Lx8::CIniReader::kMaxFileSize + 1)) == 0);
    CheckRefused(reader, path);
    CheckRefused(reader, FifoPath());
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    std::atexit(vorn_fuzz::RemoveScratch);
    FifoPath();
    std::atexit(RemoveFifo);
    return 0;
}
