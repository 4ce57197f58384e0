// The test effect compiled as C++, with a dispatcher that throws: nothing may cross back.
#define QX_THROW 1
#include "qxtest_vst2.c"
