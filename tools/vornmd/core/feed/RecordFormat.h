// Text forms of the market-data record, shared by dump and by send --print so that the two can be
// compared line by line. Every field is printed as the datagram carries it: nothing is scaled.
#ifndef VORNMD_CORE_FEED_RECORD_FORMAT_H
#define VORNMD_CORE_FEED_RECORD_FORMAT_H

#include <string>

#include "VornNetShfeMdStruct.h"

namespace vornmd
{

enum class ERecordFormat
{
    Table,
    Csv,
    Json,
};

[[nodiscard]] bool ParseRecordFormat(const std::string& text, ERecordFormat& format) noexcept;

// The line before the first record ("" for json), without the newline.
std::string RecordHeader(ERecordFormat format);
// Appends one record and a newline.
void AppendRecord(ERecordFormat format, const VornShfeMdType& record, std::string& out);

// dump --timestamps: the record's receive time (ns since the epoch) and its source first: two csv
// columns, two json members, a UTC time of day and the source in a table.
std::string RecordHeaderWithTime(ERecordFormat format);
void AppendRecordWithTime(ERecordFormat format, const VornShfeMdType& record, int64_t timeNs, const char* source,
                          std::string& out);

// inst_id up to its first NUL, at most 16 bytes, as it stands in the record.
std::string InstrumentText(const VornShfeMdType& record);

}  // namespace vornmd

#endif
