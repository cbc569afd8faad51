// End-to-end tests of the real binary.
#include <gtest/gtest.h>
