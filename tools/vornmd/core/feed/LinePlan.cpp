/*
 * Parses a line's target and plans the sends of one feed over several impaired lines. Add draws
 * each line's fate for a datagram and queues the copies by due time, Finish releases what is still
 * held back, and Next hands the sends out in order. Nothing is sent or waited for here; times are
 * just numbers in nanoseconds.
 */
#include "core/feed/LinePlan.h"

#include <algorithm>
#include <cstdlib>

#include "core/sys/Ipv4.h"

namespace vornmd
{

// Cuts the text from its end, first the source at the comma, then the interface at the @, then the
// port at the colon, so each search sees only what is left.
bool ParseLineTarget(const std::string& text, SSendTarget& target, std::string& error)
{
    SSendTarget parsed;
    std::string rest = text;
    const size_t comma = rest.find(',');
    if (comma != std::string::npos)
    {
        parsed.source = rest.substr(comma + 1);
        rest.resize(comma);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos)
    {
        parsed.iface = rest.substr(at + 1);
        rest.resize(at);
    }
    const size_t colon = rest.find(':');
    if (colon == std::string::npos)
    {
        error = "--line " + text + ": GROUP:PORT[@IFACE][,SOURCE] expected";
        return false;
    }
    parsed.group = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    // At most five digits keeps strtol far from overflow; a sign, a blank or a sixth digit leaves
    // the number 0, which the range test refuses.
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const long number = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    in_addr address{};
    if (number < 1 || number > 65535)
    {
        error = "--line " + text + ": the port must be 1 to 65535";
        return false;
    }
    if (!ParseIpv4(parsed.group, address) || !IN_MULTICAST(ntohl(address.s_addr)))
    {
        error = "--line " + text + ": " + parsed.group + " is not an IPv4 multicast address";
        return false;
    }
    if (!ParseIpv4(parsed.iface, address))
    {
        error = "--line " + text + ": the interface " + parsed.iface + " is not an IPv4 address";
        return false;
    }
    if (!parsed.source.empty() && !ParseIpv4(parsed.source, address))
    {
        error = "--line " + text + ": the source " + parsed.source + " is not an IPv4 address";
        return false;
    }
    parsed.port = static_cast<uint16_t>(number);
    // Assigned only here, so a refused text leaves the caller's target as it was.
    target = parsed;
    return true;
}

CLinePlan::CLinePlan(const std::vector<SLineImpairment>& lines, uint64_t seed)
    : m_lines(lines), m_tally(lines.size()), m_held(lines.size())
{
    for (size_t i = 0; i < lines.size(); ++i)
    {
        // a seed of its own per line, far from the others' in splitmix64's sequence
        m_random.emplace_back(seed * 0x100000001b3ULL + (i + 1) * 0x9e3779b97f4a7c15ULL);
    }
}

bool CLinePlan::Chance(uint32_t line, double probability)
{
    if (probability <= 0.0)
    {
        return false;
    }
    // 53 random bits as a fraction of 1
    const double draw = static_cast<double>(m_random[line].Next() >> 11) * 0x1.0p-53;
    // The draw is below 1, so a probability of 1 hits every time.
    return draw < probability;
}

int64_t CLinePlan::Jitter(uint32_t line)
{
    const int64_t jitterUs = m_lines[line].jitterUs;
    // The + 1 makes the upper end reachable: 5 microseconds gives 0 to 5000 ns.
    return jitterUs > 0 ? static_cast<int64_t>(m_random[line].Next() % static_cast<uint64_t>(jitterUs * 1000 + 1)) : 0;
}

void CLinePlan::Push(uint32_t line, uint64_t sequence, int64_t dueNs)
{
    // The running order number breaks ties, so sends due at the same time leave in the order they
    // were planned.
    m_queue.push(SQueued{SLineSend{dueNs, line, sequence}, m_order++});
    m_latestNs = std::max(m_latestNs, dueNs);
    ++m_tally[line].sent;
}

// With no jitter, if 7 is held at 1000 and 8 follows at 2000, 8 is queued for 2000 and 7 for 2001.
// A line holds one datagram at most, and loss goes before reordering, which goes before
// duplication.
void CLinePlan::Add(uint64_t sequence, int64_t baseNs)
{
    bool sentAnywhere = false;
    for (uint32_t line = 0; line < m_lines.size(); ++line)
    {
        const SLineImpairment& impairment = m_lines[line];
        SHeld& held = m_held[line];
        // every draw is made whatever the others give, so that one probability leaves the others' draws alone
        const bool lost = Chance(line, impairment.loss);
        const bool reorder = Chance(line, impairment.reorder);
        const bool dup = Chance(line, impairment.dup);
        const int64_t jitter = Jitter(line);
        const int64_t dupJitter = Jitter(line);
        if (lost)
        {
            ++m_tally[line].lost;
        }
        else if (reorder && !held.held)
        {
            held = SHeld{true, sequence};
            ++m_tally[line].reordered;
            // Holding counts as sent, since the next Add or Finish queues it.
            sentAnywhere = true;
        }
        else
        {
            Push(line, sequence, baseNs + jitter);
            sentAnywhere = true;
            if (dup)
            {
                // The copy has its own jitter, so it may go out before the first one.
                Push(line, sequence, baseNs + dupJitter);
                ++m_tally[line].duplicated;
            }
        }
        // Keeps a datagram held just now from being released in the same call; this relies on
        // sequence numbers not repeating.
        if (held.held && held.sequence != sequence)
        {
            // right after this datagram's time, whether this one went out or not
            Push(line, held.sequence, baseNs + jitter + 1);
            held.held = false;
        }
    }
    m_lostOnEveryLine += sentAnywhere ? 0 : 1;
}

void CLinePlan::Finish()
{
    // Each Push moves the latest time on, so with 5000 as the latest, two lines still holding get
    // 5001 and 5002.
    for (uint32_t line = 0; line < m_held.size(); ++line)
    {
        if (m_held[line].held)
        {
            // after everything planned: it was held for a next number that never came
            Push(line, m_held[line].sequence, m_latestNs + 1);
            m_held[line].held = false;
        }
    }
}

bool CLinePlan::Next(int64_t beforeNs, SLineSend& send)
{
    // The bound itself is excluded. As jitter only delays, a caller that passes the next
    // datagram's base time misses no earlier send, provided base times do not go back.
    if (m_queue.empty() || m_queue.top().send.dueNs >= beforeNs)
    {
        return false;
    }
    send = m_queue.top().send;
    m_queue.pop();
    return true;
}

}  // namespace vornmd
