#include "public/signal/SignalProcess.h"

std::atomic<bool> CSignalProcess::m_isExit{false};
