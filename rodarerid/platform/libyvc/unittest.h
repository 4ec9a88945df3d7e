// A tiny check recorder for self-tests of protocol components.
#ifndef YVC_UNITTEST_H
#define YVC_UNITTEST_H

#include <cstdio>

// Names printed in front of each reported check; output goes to stdout unless set.
void UnitTest_begin(const char *pUnit, const char *pTest);
void UnitTest_setVerbosity(int verbosity);
void UnitTest_setOutput(FILE *pOut);
// Passes are printed at verbosity 3 or more; failures always.
void UnitTest_check(const char *pFile, int line, const char *pExpr, bool bPassed);
int UnitTest_getNumChecks(void);
int UnitTest_getNumFailed(void);

#define UNITTEST_CHECK(expr) UnitTest_check(__FILE__, __LINE__, #expr, (expr))

#endif
