// Placeholder until the unit's tests land.
#include <gtest/gtest.h>
