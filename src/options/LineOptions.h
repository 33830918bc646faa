// The keys of the sequence checks, read from section "config" as the library reads them, so that
// `vornmd check` agrees with the library. Nothing here guesses where the number is: without
// seq_offset, seq_size and seq_order all given and sound there are no sequence checks.
#ifndef VORN_LINE_OPTIONS_H
#define VORN_LINE_OPTIONS_H

#include <cstdint>
#include <string>

#include "public/config/IniReader.h"
#include "src/lines/SeqField.h"
#include "src/record/RecordBuffer.h"

namespace Vorn_Lx8
{

// The keys of feed lines in section "config", in the order they are logged.
inline constexpr const char* kLx8LineKeys[] = {"lines",     "lines_mode",     "seq_offset",    "seq_size",
                                               "seq_order", "gap_timeout_us", "stale_after_ms"};
// Line 1's source, in "config"; a further line's in its own section.
constexpr const char* kSourceAddrKey = "source_addr";

constexpr int64_t kDefaultGapTimeoutUs = 1000;
constexpr int64_t kMaxGapTimeoutUs = 60000000;

// What was wrong with the keys, one bit each; the receiver warns once for all of them.
enum ELineOptionProblem : uint32_t
{
    kSeqIncomplete = 1U << 0,  // some of seq_offset, seq_size, seq_order given, not all three
    kSeqBadOffset = 1U << 1,   // not a number from 0 to the receive buffer's size less seq_size
    kSeqBadSize = 1U << 2,     // neither 4 nor 8
    kSeqBadOrder = 1U << 3,    // neither little nor big
    kModeBad = 1U << 4,        // lines_mode neither merge nor arbitrate
    kGapBad = 1U << 5,         // gap_timeout_us not a number from 0 to kMaxGapTimeoutUs
    kNeedsSeq = 1U << 6,       // arbitrate or gap_timeout_us without a sound sequence field
    kStaleBad = 1U << 7,       // stale_after_ms not a number from 0 to kMaxStaleAfterMs
};

constexpr int64_t kMaxStaleAfterMs = 3600000;

struct Lx8LineOptions
{
    bool anyKey = false;     // any of the keys stands in the file: only then is anything logged
    SSeqField field;         // size 0: no sequence checks
    bool arbitrate = false;  // lines_mode = arbitrate, taken only with a field
    bool gapPresent = false;
    int64_t gapTimeoutUs = kDefaultGapTimeoutUs;
    int64_t staleAfterMs = 0;  // 0: no stale lines told
    uint32_t problems = 0;     // ELineOptionProblem bits
};

namespace line_options_detail
{

// No value can hold a line feed, which ends its line: this default means the key is absent.
inline constexpr char kAbsent[] = "\n";

// A plain base-10 number and nothing else, no sign, at most 18 digits.
inline bool ParseCount(const std::string& text, int64_t& value) noexcept
{
    if (text.empty() || text.size() > 18)
    {
        return false;
    }
    int64_t number = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    value = number;
    return true;
}

}  // namespace line_options_detail

inline void ReadLx8LineOptions(const CIniReader& refIniReader, Lx8LineOptions& refOptions)
{
    using line_options_detail::kAbsent;
    using line_options_detail::ParseCount;
    refOptions = Lx8LineOptions{};
    const std::string offset = refIniReader.ReadString("config", "seq_offset", kAbsent);
    const std::string size = refIniReader.ReadString("config", "seq_size", kAbsent);
    const std::string order = refIniReader.ReadString("config", "seq_order", kAbsent);
    const std::string mode = refIniReader.ReadString("config", "lines_mode", kAbsent);
    const std::string gap = refIniReader.ReadString("config", "gap_timeout_us", kAbsent);
    const std::string stale = refIniReader.ReadString("config", "stale_after_ms", kAbsent);
    const int given = (offset != kAbsent ? 1 : 0) + (size != kAbsent ? 1 : 0) + (order != kAbsent ? 1 : 0);
    refOptions.anyKey = given > 0 || mode != kAbsent || gap != kAbsent || stale != kAbsent;
    uint32_t& problems = refOptions.problems;

    SSeqField field;
    int64_t number = 0;
    if (given > 0 && given < 3)
    {
        problems |= kSeqIncomplete;
    }
    if (size != kAbsent)
    {
        const bool sound = ParseCount(size, number) && (number == 4 || number == 8);
        problems |= sound ? 0U : kSeqBadSize;
        field.size = sound ? static_cast<uint32_t>(number) : 0;
    }
    if (offset != kAbsent)
    {
        const int64_t room = kUdpBufferSize - (field.size != 0 ? field.size : 4);
        const bool sound = ParseCount(offset, number) && number <= room;
        problems |= sound ? 0U : kSeqBadOffset;
        field.offset = sound ? static_cast<uint32_t>(number) : 0;
    }
    if (order != kAbsent)
    {
        problems |= order == "little" || order == "big" ? 0U : kSeqBadOrder;
        field.bigEndian = order == "big";
    }
    const uint32_t fieldProblems = kSeqIncomplete | kSeqBadOffset | kSeqBadSize | kSeqBadOrder;
    if (given == 3 && (problems & fieldProblems) == 0)
    {
        refOptions.field = field;
    }

    if (mode != kAbsent && mode != "merge" && mode != "arbitrate")
    {
        problems |= kModeBad;
    }
    refOptions.gapPresent = gap != kAbsent;
    if (refOptions.gapPresent)
    {
        const bool sound = ParseCount(gap, number) && number <= kMaxGapTimeoutUs;
        problems |= sound ? 0U : kGapBad;
        refOptions.gapTimeoutUs = sound ? number : kDefaultGapTimeoutUs;
    }
    if (stale != kAbsent)
    {
        const bool sound = ParseCount(stale, number) && number <= kMaxStaleAfterMs;
        problems |= sound ? 0U : kStaleBad;
        refOptions.staleAfterMs = sound ? number : 0;
    }
    const bool wantsSeq = mode == "arbitrate" || refOptions.gapPresent;
    if (wantsSeq && !refOptions.field.Configured())
    {
        problems |= kNeedsSeq;
    }
    refOptions.arbitrate = mode == "arbitrate" && refOptions.field.Configured();
}

// What each problem bit means, "; " between them, as the receiver's warning and `vornmd check` say it.
inline std::string LineOptionProblemText(uint32_t problems)
{
    static const struct
    {
        uint32_t bit;
        const char* text;
    } kTexts[] = {
        {kSeqIncomplete, "seq_offset, seq_size and seq_order go together"},
        {kSeqBadOffset, "seq_offset must be a number that leaves room for seq_size in 1024 bytes"},
        {kSeqBadSize, "seq_size must be 4 or 8"},
        {kSeqBadOrder, "seq_order must be little or big"},
        {kModeBad, "lines_mode must be merge or arbitrate"},
        {kGapBad, "gap_timeout_us must be 0 to 60000000"},
        {kNeedsSeq, "lines_mode=arbitrate and gap_timeout_us need the sequence field"},
        {kStaleBad, "stale_after_ms must be 0 to 3600000"},
    };
    std::string text;
    for (const auto& entry : kTexts)
    {
        if ((problems & entry.bit) != 0)
        {
            text += (text.empty() ? "" : "; ") + std::string(entry.text);
        }
    }
    return text;
}

}  // namespace Vorn_Lx8

#endif
