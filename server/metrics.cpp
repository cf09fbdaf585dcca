// This file holds only operating-system-independent code.
//
// Monitoring file of the port (see metrics.h).
#include "server/metrics.h"

void MetricsStart(const char*) {}

void MetricsJobEnded(uint64_t, MetricsReason) {}
