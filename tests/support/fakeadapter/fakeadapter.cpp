#include "tests/support/fakeadapter/fakeadapter.h"
