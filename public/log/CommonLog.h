// The process-wide logger: one coloured line per message, to standard output and to one log file.
#ifndef VORN_COMMON_LOG_H
#define VORN_COMMON_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace Vorn_Lx8
{

// Single bits, so that a set of levels is a mask.
enum ELOGLEVEL : int32_t
{
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 4,
    LOG_DEBUG = 8,
    LOG_DEBUG_EX = 16,
};

class CCommonLog
{
public:
    static CCommonLog& GetInstance();

    void SetLogLevel(ELOGLEVEL logLevel);
    void WriteLog(ELOGLEVEL logLevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void SetLogPath(std::string& refLogPath);

    ~CCommonLog();

private:
    CCommonLog();
    // Private, as the one instance's interface has them; deleted, so a copy fails at compile time.
    CCommonLog(const CCommonLog&) = delete;             // NOLINT(modernize-use-equals-delete)
    CCommonLog& operator=(const CCommonLog&) = delete;  // NOLINT(modernize-use-equals-delete)

    void _WriteLogV(ELOGLEVEL logLevel, const char* fmt, std::va_list args);
    // Called with m_mutexLog held. 0 when m_logHandler is open, -1 after the failure line.
    int32_t _OpenLogFile(const std::tm& now);

    // Read without the lock by the level test, stored under it.
    std::atomic<int32_t> m_logLevel;
    FILE* m_logHandler;
    std::mutex m_mutexLog;
    std::string m_log_path;
    bool m_log_flag;
};

}  // namespace Vorn_Lx8

#endif
