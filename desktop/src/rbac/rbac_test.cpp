#include "rbac/rbac.hpp"

#include <gtest/gtest.h>
