/* The counters block of a running receiver: a file in /dev/shm that the receiving thread writes with
   plain stores and that any other process may map read-only. This header is its whole layout, in C
   so that a reader needs nothing else; it declares no function of the library.

   File:   /dev/shm/vornmd.<stats>.<pid>  (<stats> the configuration's `stats` name, <pid> the process)
   Order:  a header at offset 0, then sections, each found through the header's section table by its
           kind. Readers skip kinds they do not know; a later layout adds sections and fields at the
           end of a section (its size tells how much is there) and raises the minor version only.
   Ready:  the file is made whole, then `magic` is stored last (release); 0 there means "not ready".
   Values: every counter is one naturally aligned 64-bit word written by the receiving thread alone:
           read each with one 64-bit (relaxed atomic) load and no word is torn. Groups that must
           agree (the receiver and lines sections) are guarded by `seq`: odd while written, read
           again when it changed. A histogram is a set of words, each exact, not a snapshot of one instant. */
#ifndef VORN_NET_SHFE_MD_STATS_H
#define VORN_NET_SHFE_MD_STATS_H

#include <stddef.h>
#include <stdint.h>

#define VORN_STATS_DIR "/dev/shm"
#define VORN_STATS_FILE_PREFIX "vornmd."
/* the longest `stats` name; longer names, and names holding '/', are refused */
#define VORN_STATS_NAME_MAX 200

/* "VORNSTAT" in the file's first eight bytes */
#define VORN_STATS_MAGIC UINT64_C(0x5441545342524F56)
/* major << 16 | minor << 8 | patch: a reader refuses another major, reads an older or newer minor */
#define VORN_STATS_LAYOUT_MAJOR 1
/* 1.1: the LINES section */
#define VORN_STATS_LAYOUT_MINOR 1
#define VORN_STATS_LAYOUT_VERSION ((VORN_STATS_LAYOUT_MAJOR << 16) | (VORN_STATS_LAYOUT_MINOR << 8))

#ifdef __cplusplus
#define VORN_STATS_CAST(type, value) static_cast<type>(value)
#else
#define VORN_STATS_CAST(type, value) ((type)(value))
#endif

#define VORN_STATS_CACHE_LINE 64
#define VORN_STATS_MAX_SECTIONS 16

/* Section kinds. A kind's number never changes meaning. */
enum
{
    VORN_STATS_SECTION_RECEIVER = 1,      /* struct VornStatsReceiver */
    VORN_STATS_SECTION_COUNTERS = 2,      /* struct VornStatsCounters */
    VORN_STATS_SECTION_COUNTER_NAMES = 3, /* struct VornStatsCounterName[count] */
    VORN_STATS_SECTION_CALLBACK_TIME = 4, /* struct VornStatsHistogram: the callback's duration */
    /* struct VornStatsHistogram: callback entry - receive time, both CLOCK_REALTIME, of each datagram
       that has a receive time; only in a block of a receiver with rx_timestamp, after CALLBACK_TIME;
       its threshold_ns and over_threshold stay 0 */
    VORN_STATS_SECTION_RECEIVE_LATENCY = 5,
    /* struct VornStatsLines: per-line and merged counters of the feed lines; only in a block of a
       receiver whose configuration names lines or a sequence field, last */
    VORN_STATS_SECTION_LINES = 6
};

struct VornStatsSection
{
    uint32_t kind;   /* 0: unused entry */
    uint32_t flags;  /* none defined yet */
    uint64_t offset; /* from the start of the file, a multiple of 64 */
    uint64_t size;   /* bytes */
};

struct VornStatsHeader
{
    uint64_t magic;          /*   0: VORN_STATS_MAGIC, stored last */
    uint32_t layout_version; /*   8 */
    uint32_t header_size;    /*  12: sizeof(struct VornStatsHeader) */
    uint64_t file_size;      /*  16: the size the file was made with; it never grows */
    int64_t pid;             /*  24 */
    int64_t start_time_ns;   /*  32: CLOCK_REALTIME when the block was made */
    /* the process's start time in clock ticks after boot (field 22 of /proc/<pid>/stat): a pid that
       now belongs to another process shows another value */
    uint64_t process_start_ticks;                              /*  40 */
    uint32_t section_count;                                    /*  48: entries in use at the front of `sections` */
    uint32_t reserved0;                                        /*  52 */
    char stats_name[VORN_STATS_NAME_MAX + 8];                  /* 56: NUL-terminated */
    struct VornStatsSection sections[VORN_STATS_MAX_SECTIONS]; /* 264 */
    uint8_t reserved1[1024 - 264 - VORN_STATS_MAX_SECTIONS * sizeof(struct VornStatsSection)];
};

/* The receive path in use. */
enum
{
    VORN_STATS_PATH_NONE = 0, /* no start has succeeded yet */
    VORN_STATS_PATH_SOCKET = 1,
    VORN_STATS_PATH_BATCH = 2,             /* batch_size per recvmmsg */
    VORN_STATS_PATH_XDP = 3,               /* xdp_mode, xdp_zero_copy, xdp_queues */
    VORN_STATS_PATH_SOCKET_XDP_REFUSED = 4 /* xdp=1 asked for, the host refused: the socket */
};

enum
{
    VORN_STATS_XDP_NONE = 0,
    VORN_STATS_XDP_NATIVE = 1,
    VORN_STATS_XDP_GENERIC = 2
};

/* What a start set up; rewritten under `seq` by every start. The heartbeat sits on a line of its own. */
struct VornStatsReceiver
{
    uint32_t seq;            /*   0: odd while a start rewrites the fields below */
    uint32_t path;           /*   4: VORN_STATS_PATH_* */
    uint64_t starts;         /*   8: successful and failed VornStart calls on the object */
    uint32_t batch_size;     /*  16 */
    uint32_t xdp_mode;       /*  20: VORN_STATS_XDP_* */
    uint32_t xdp_zero_copy;  /*  24: 1 zero-copy, 0 copy */
    uint32_t xdp_queues;     /*  28 */
    uint32_t multicast_port; /*  32 */
    uint32_t cpucore;        /*  36: as configured (-1 as 0xffffffff) */
    uint64_t socket_inode;   /*  40: the socket's inode, for /proc/net/udp's drops column */
    char multicast_addr[16]; /*  48: dotted decimal, NUL-terminated */
    char local_addr[16];     /*  64 */
    char interface_name[16]; /*  80: the interface that holds local_addr */
    uint32_t stats_timing;   /*  96: 1 while the callback's duration is measured (stats_timing=1) */
    uint8_t reserved0[VORN_STATS_CACHE_LINE * 2 - 100];
    /* 128: CLOCK_MONOTONIC ns, refreshed by the receiving thread at most every few milliseconds
       while it steps; older than a second: the receiver has stopped stepping */
    int64_t heartbeat_ns;
    int64_t heartbeat_realtime_ns; /* 136: the same instant in CLOCK_REALTIME */
    uint8_t reserved1[VORN_STATS_CACHE_LINE - 16];
};

/* The counters: indexes into VornStatsCounters.value. Names and help texts are in the
   COUNTER_NAMES section, so that a reader prints counters it does not know by name too. */
enum
{
    VORN_STATS_DATAGRAMS = 0,         /* datagrams received (empty ones included) */
    VORN_STATS_RECORDS = 1,           /* records handed to the callback */
    VORN_STATS_EMPTY = 2,             /* datagrams of 0 bytes */
    VORN_STATS_SHORT = 3,             /* datagrams of 1 to 183 bytes */
    VORN_STATS_LONG = 4,              /* datagrams above 1024 bytes (batch and AF_XDP only) */
    VORN_STATS_BYTES = 5,             /* bytes received (a socket counts at most 1024 a datagram) */
    VORN_STATS_BATCH_REFILLS = 6,     /* recvmmsg calls that returned datagrams */
    VORN_STATS_XDP_FRAMES = 7,        /* frames taken from the AF_XDP rings */
    VORN_STATS_XDP_PASSED = 8,        /* datagrams the program passed to the kernel, read from the socket */
    VORN_STATS_RECV_ERRORS = 9,       /* failed receives other than "nothing there" */
    VORN_STATS_LAST_ERRNO = 10,       /* gauge: errno of the last failed receive */
    VORN_STATS_LAST_DATAGRAM_NS = 11, /* timestamp: CLOCK_REALTIME of the last datagram, to the heartbeat's step */
    VORN_STATS_XDP_RX_DROPPED = 12,   /* XDP_STATISTICS of all queues, read with the heartbeat */
    VORN_STATS_XDP_RX_RING_FULL = 13,
    VORN_STATS_XDP_FILL_RING_EMPTY = 14,
    VORN_STATS_UNDELIVERED = 15,     /* records received but not delivered (batch or rings at a stop) */
    VORN_STATS_CALLBACK_SLOW = 16,   /* callbacks longer than stats_slow_ns (stats_timing=1) */
    VORN_STATS_CALLBACK_MAX_NS = 17, /* gauge: the longest callback (stats_timing=1) */
    VORN_STATS_COUNTERS_DEFINED = 18,
    VORN_STATS_COUNTER_SLOTS = 32 /* room in the section; ids from COUNTERS_DEFINED on are 0 */
};

struct VornStatsCounters
{
    uint64_t value[VORN_STATS_COUNTER_SLOTS];
};

enum
{
    VORN_STATS_KIND_COUNTER = 1, /* only grows while the block lives */
    VORN_STATS_KIND_GAUGE = 2,
    VORN_STATS_KIND_TIMESTAMP = 3 /* ns since the epoch, 0 for never */
};

struct VornStatsCounterName
{
    uint32_t id;
    uint32_t kind; /* VORN_STATS_KIND_* */
    char name[48]; /* snake_case, e.g. "datagrams" */
    char help[72];
};

/* Log-linear buckets of nanoseconds, as HdrHistogram has them: 0 to 63 one each, then every power
   of two from 64 on in 64 equal steps, up to 2^34 ns (17 s); a bucket is at most 1/64 (1.6 %) of its
   lower bound wide. Longer values fall into the last bucket. */
#define VORN_STATS_SUB_BUCKETS 64
#define VORN_STATS_SUB_BUCKET_BITS 6
#define VORN_STATS_TOP_BIT 34
#define VORN_STATS_BUCKETS (VORN_STATS_SUB_BUCKETS * (VORN_STATS_TOP_BIT - VORN_STATS_SUB_BUCKET_BITS + 1))

struct VornStatsHistogram
{
    uint64_t count;                      /*   0 */
    uint64_t sum_ns;                     /*   8 */
    uint64_t max_ns;                     /*  16 */
    uint64_t over_threshold;             /*  24: values above threshold_ns */
    uint64_t threshold_ns;               /*  32: 0 for none */
    uint64_t reserved[3];                /*  40 */
    uint64_t bucket[VORN_STATS_BUCKETS]; /* 64 */
};

static inline uint32_t VornStatsBucketOf(uint64_t ns)
{
    if (ns < VORN_STATS_SUB_BUCKETS)
    {
        return VORN_STATS_CAST(uint32_t, ns);
    }
    const uint32_t top = 63u - VORN_STATS_CAST(uint32_t, __builtin_clzll(ns)); /* 6 .. 63 */
    if (top >= VORN_STATS_TOP_BIT)
    {
        return VORN_STATS_BUCKETS - 1;
    }
    const uint32_t shift = top - VORN_STATS_SUB_BUCKET_BITS;
    return VORN_STATS_SUB_BUCKETS * (shift + 1) + VORN_STATS_CAST(uint32_t, (ns >> shift) - VORN_STATS_SUB_BUCKETS);
}

/* The smallest value of a bucket; its largest is VornStatsBucketLow(b + 1) - 1. */
static inline uint64_t VornStatsBucketLow(uint32_t bucket)
{
    if (bucket < VORN_STATS_SUB_BUCKETS)
    {
        return bucket;
    }
    const uint32_t shift = bucket / VORN_STATS_SUB_BUCKETS - 1;
    return VORN_STATS_CAST(uint64_t, VORN_STATS_SUB_BUCKETS + bucket % VORN_STATS_SUB_BUCKETS) << shift;
}

/* The feed lines. Written by the receiving thread under `seq` with the heartbeat, at every start
   and at the exit, never per datagram: a reader that sees `seq` even and unchanged around its copy
   has one instant's counts. Every count starts again at each start (the lines may have changed);
   the per-line and merged counts are kept only while numbers are checked (`numbers_checked`, the
   sequence keys): without them they stay 0, and only `stale` is told. */
#define VORN_STATS_MAX_LINES 16

enum
{
    VORN_STATS_LINES_MERGE = 1,    /* every datagram of every line delivered */
    VORN_STATS_LINES_ARBITRATE = 2 /* the first copy of each number delivered */
};

struct VornStatsLine
{
    char name[48];           /*   0: the line's section, "config" for line 1; NUL-terminated, cut to fit */
    char multicast_addr[16]; /*  48: dotted decimal, NUL-terminated */
    char local_addr[16];     /*  64 */
    char source_addr[16];    /*  80: "" for any source */
    uint32_t multicast_port; /*  96 */
    uint32_t stale;          /* 100: 1 while the line is quiet and another delivers (stale_after_ms) */
    uint64_t datagrams;      /* 104: every datagram of the line, numbered or not */
    uint64_t unnumbered;     /* 112: too short to hold the number */
    uint64_t won;            /* 120: first copies of a number that came on this line */
    uint64_t duplicates;     /* 128: numbers this line brought twice */
    uint64_t gaps;           /* 136: runs of numbers missing on this line alone */
    uint64_t missing;        /* 144: numbers in those runs */
    uint64_t late;           /* 152: numbers this line brought after a later one */
    uint64_t resets;         /* 160: jumps back on this line */
    /* 168: CLOCK_REALTIME ns of the heartbeat that first saw this line's count grow, 0 for never */
    int64_t last_datagram_ns;
    uint8_t reserved[192 - 176];
};

struct VornStatsLines
{
    uint32_t seq;             /*   0: odd while the fields below change */
    uint32_t line_count;      /*   4: lines in use at the front of `line`, 0 to VORN_STATS_MAX_LINES */
    uint32_t mode;            /*   8: VORN_STATS_LINES_* */
    uint32_t numbers_checked; /*  12: 1 with the sequence keys */
    /* 16: over every line together */
    uint64_t datagrams;  /* every datagram of every line */
    uint64_t delivered;  /* handed to the callback (arbitrate drops later copies) */
    uint64_t unnumbered; /* too short to hold the number */
    uint64_t gaps;       /* runs of numbers missing on every line: losses of the feed */
    uint64_t missing;    /* numbers in those runs */
    uint64_t late;       /* numbers that came after a later one on every line */
    uint64_t duplicates; /* copies of a number delivered already, on any line */
    uint64_t resets;     /* jumps back of the feed */
    uint8_t reserved[128 - 80];
    struct VornStatsLine line[VORN_STATS_MAX_LINES]; /* 128 */
};

#ifdef __cplusplus
static_assert(sizeof(VornStatsSection) == 24, "section entry");
static_assert(sizeof(VornStatsHeader) == 1024, "header");
static_assert(offsetof(VornStatsHeader, stats_name) == 56, "header field");
static_assert(offsetof(VornStatsHeader, sections) == 264, "header field");
static_assert(sizeof(VornStatsReceiver) == 192, "receiver section");
static_assert(offsetof(VornStatsReceiver, socket_inode) == 40, "receiver field");
static_assert(offsetof(VornStatsReceiver, interface_name) == 80, "receiver field");
static_assert(offsetof(VornStatsReceiver, stats_timing) == 96, "receiver field");
static_assert(offsetof(VornStatsReceiver, heartbeat_ns) == 128, "heartbeat on a line of its own");
static_assert(sizeof(VornStatsCounters) == 256, "counters section");
static_assert(sizeof(VornStatsCounterName) == 128, "counter name");
static_assert(offsetof(VornStatsHistogram, bucket) == 64, "histogram");
static_assert(VORN_STATS_BUCKETS == 1856, "buckets");
static_assert(sizeof(VornStatsLine) == 192, "line");
static_assert(offsetof(VornStatsLine, multicast_port) == 96, "line field");
static_assert(offsetof(VornStatsLine, datagrams) == 104, "line field");
static_assert(offsetof(VornStatsLine, last_datagram_ns) == 168, "line field");
static_assert(offsetof(VornStatsLines, datagrams) == 16, "lines field");
static_assert(offsetof(VornStatsLines, resets) == 72, "lines field");
static_assert(offsetof(VornStatsLines, line) == 128, "lines field");
static_assert(sizeof(VornStatsLines) == 128 + 16 * 192, "lines section");
#else
_Static_assert(sizeof(struct VornStatsHeader) == 1024, "header");
_Static_assert(sizeof(struct VornStatsReceiver) == 192, "receiver section");
_Static_assert(sizeof(struct VornStatsLine) == 192, "line");
_Static_assert(offsetof(struct VornStatsLine, last_datagram_ns) == 168, "line field");
_Static_assert(offsetof(struct VornStatsLines, line) == 128, "lines field");
_Static_assert(sizeof(struct VornStatsLines) == 128 + 16 * 192, "lines section");
#endif

#endif
