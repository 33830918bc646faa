#include "public/log/CommonLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace Vorn_Lx8
{

namespace
{

// The line template and the form used when a caller's format does not fit the template buffer
// share these pieces, so both give the same bytes.
#define VORN_LOG_HEAD "%s [%04d%02d%02d][%02d:%02d:%02d][%lu] "
#define VORN_LOG_TAIL "\x1b[0m \n"
#define VORN_LOG_NAME "%s%svorn_lx8_%04d%02d%02d_%02d%02d%02d"

constexpr char kLineFormat[] = VORN_LOG_HEAD "%s" VORN_LOG_TAIL;
constexpr char kHeadFormat[] = VORN_LOG_HEAD;
constexpr char kLineTail[] = VORN_LOG_TAIL;
constexpr char kNameFormat[] = VORN_LOG_NAME ".log";
constexpr char kNumberedNameFormat[] = VORN_LOG_NAME "_%d.log";
constexpr char kOpenFailureFormat[] = "fopen: " VORN_LOG_NAME ".log failed\n";

#undef VORN_LOG_HEAD
#undef VORN_LOG_TAIL
#undef VORN_LOG_NAME

constexpr int32_t kInitialMask = LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG;
constexpr std::size_t kPrefixSize = 32;
constexpr std::size_t kTemplateSize = 2048;
constexpr std::size_t kFileNameSize = 1024;
// Every line the library writes fits; a longer one is formatted onto the streams as it goes.
constexpr std::size_t kLineSize = 4096;
// The computed name, then _1 to _99 before ".log": two processes may start logging in one
// directory within the same second.
constexpr int32_t kNameAttempts = 100;

const char* LevelPrefix(int32_t logLevel) noexcept
{
    switch (logLevel)
    {
        case LOG_ERROR:
            return "\x1b[31;1m [E]";
        case LOG_WARNING:
            return "\x1b[33;1m [W]";
        case LOG_INFO:
            return "\x1b[32;1m [I]";
        case LOG_DEBUG:
            return "\x1b[37;1m [D]";
        case LOG_DEBUG_EX:
            return "\x1b[34;1m [X]";
        default:
            return "\x1b[34;1m [N]";
    }
}

const char* PathSeparator(const std::string& path) noexcept
{
    return path.empty() ? "" : "/";
}

// snprintf's result: the name fits only when it is below size.
int FormatFileName(char* name, std::size_t size, const std::string& path, const std::tm& now, int32_t attempt)
{
    if (attempt == 0)
    {
        return std::snprintf(name, size, kNameFormat, path.c_str(), PathSeparator(path), now.tm_year + 1900,
                             now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    }
    return std::snprintf(name, size, kNumberedNameFormat, path.c_str(), PathSeparator(path), now.tm_year + 1900,
                         now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, attempt);
}

// Formatted straight onto the stream, so that a name too long for the buffer is still shown whole.
void ReportOpenFailure(const std::string& path, const std::tm& now)
{
    std::printf(kOpenFailureFormat, path.c_str(), PathSeparator(path), now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                now.tm_hour, now.tm_min, now.tm_sec);
    std::fflush(stdout);
}

// The handlers have no SA_RESTART, so a write blocked on a full pipe can end early with EINTR: go on
// where it stopped. Any other failure leaves this descriptor; the other stream is written all the same.
void WriteAll(int fd, const char* data, std::size_t size) noexcept
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Without the whole template, templ holds the head alone and the caller's format runs by itself.
void WriteLine(FILE* out, const char* templ, bool whole, const char* fmt, std::va_list args)
{
    if (whole)
    {
        std::vfprintf(out, templ, args);
        return;
    }
    std::fputs(templ, out);
    std::vfprintf(out, fmt, args);
    std::fputs(kLineTail, out);
}

}  // namespace

CCommonLog::CCommonLog() : m_logLevel(kInitialMask), m_logHandler(nullptr), m_log_flag(false) {}

// The file stays open: the process's exit closes it, and every line was flushed when written.
CCommonLog::~CCommonLog() = default;

CCommonLog& CCommonLog::GetInstance()
{
    // Never destroyed: a thread may still log while the process exits (a receiver thread that sees a
    // signal after main has returned), and every line is flushed when written, so there is nothing to
    // finish. Built in static storage, so the sanitizers see no leak.
    alignas(CCommonLog) static unsigned char storage[sizeof(CCommonLog)];
    static CCommonLog* const single = new (storage) CCommonLog();
    return *single;
}

void CCommonLog::SetLogLevel(ELOGLEVEL logLevel)
{
    std::lock_guard<std::mutex> lock(m_mutexLog);
    m_logLevel.store(logLevel, std::memory_order_relaxed);
}

void CCommonLog::SetLogPath(std::string& refLogPath)
{
    std::lock_guard<std::mutex> lock(m_mutexLog);
    if (!m_log_flag)
    {
        m_log_path = refLogPath;
        m_log_flag = true;
    }
}

void CCommonLog::WriteLog(ELOGLEVEL logLevel, const char* fmt, ...)
{
    if ((logLevel & m_logLevel.load(std::memory_order_relaxed)) == 0)
    {
        return;
    }
    std::va_list args;
    va_start(args, fmt);
    _WriteLogV(logLevel, fmt, args);
    va_end(args);
}

void CCommonLog::_WriteLogV(ELOGLEVEL logLevel, const char* fmt, std::va_list args)
{
    char prefix[kPrefixSize] = {};
    const char* chosen = LevelPrefix(logLevel);
    std::memcpy(prefix, chosen, std::strlen(chosen) + 1);

    const std::time_t seconds = std::time(nullptr);
    std::tm now{};
    localtime_r(&seconds, &now);
    const unsigned long thread = static_cast<unsigned long>(pthread_self());

    char templ[kTemplateSize] = {};
    const int length = std::snprintf(templ, sizeof templ, kLineFormat, prefix, now.tm_year + 1900, now.tm_mon + 1,
                                     now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, thread, fmt);
    const bool whole = length >= 0 && static_cast<std::size_t>(length) < sizeof templ;
    if (!whole)
    {
        std::snprintf(templ, sizeof templ, kHeadFormat, prefix, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                      now.tm_hour, now.tm_min, now.tm_sec, thread);
    }

    // Formatted once, before the lock, and written whole with write(2): a stream drops what an
    // interrupted write did not take.
    char line[kLineSize];
    int lineLength = -1;
    if (whole)
    {
        std::va_list copy;
        va_copy(copy, args);
        lineLength = std::vsnprintf(line, sizeof line, templ, copy);
        va_end(copy);
    }
    const bool formatted = lineLength >= 0 && static_cast<std::size_t>(lineLength) < sizeof line;

    std::lock_guard<std::mutex> lock(m_mutexLog);
    if (m_logHandler == nullptr && _OpenLogFile(now) != 0)
    {
        return;
    }
    if (formatted)
    {
        std::fflush(stdout);  // what the application left in the stream comes first
        WriteAll(fileno(stdout), line, static_cast<std::size_t>(lineLength));
        WriteAll(fileno(m_logHandler), line, static_cast<std::size_t>(lineLength));
        return;
    }
    std::va_list again;
    va_copy(again, args);
    WriteLine(stdout, templ, whole, fmt, args);
    WriteLine(m_logHandler, templ, whole, fmt, again);
    va_end(again);
    std::fflush(stdout);
    std::fflush(m_logHandler);
}

int32_t CCommonLog::_OpenLogFile(const std::tm& now)
{
    char name[kFileNameSize] = {};
    for (int32_t attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        const int length = FormatFileName(name, sizeof name, m_log_path, now, attempt);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof name)
        {
            break;
        }
        // O_EXCL: never truncate an existing log, never write through a planted symbolic link.
        // 0666 as for any created file: the umask decides, so a group-writable one keeps the group's write.
        const int fd = open(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
        {
            if (errno == EEXIST)
            {
                continue;
            }
            break;
        }
        m_logHandler = fdopen(fd, "w");
        if (m_logHandler != nullptr)
        {
            return 0;
        }
        close(fd);
        break;
    }
    ReportOpenFailure(m_log_path, now);
    return -1;
}

}  // namespace Vorn_Lx8
