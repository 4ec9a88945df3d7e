/*
 * Counts checks and prints them as unit/test/number lines, using file-wide state without a lock,
 * so checks must not run at the same time. UnitTest_begin restarts the counters but leaves
 * verbosity and output as set.
 */
#include "unittest.h"

namespace
{
const char *g_unit = "";
const char *g_test = "";
int g_verbosity = 0;
int g_checks = 0;
int g_failed = 0;
FILE *g_out = nullptr;
} // namespace

void UnitTest_begin(const char *pUnit, const char *pTest)
{
  // Only the pointer is kept, so the names must outlive the checks that print them.
  g_unit = pUnit ? pUnit : "";
  g_test = pTest ? pTest : "";
  g_checks = 0;
  g_failed = 0;
}

void UnitTest_setVerbosity(int verbosity)
{
  g_verbosity = verbosity;
}

void UnitTest_setOutput(FILE *pOut)
{
  g_out = pOut;
}

void UnitTest_check(const char *pFile, int line, const char *pExpr, bool bPassed)
{
  FILE *out = g_out ? g_out : stdout;
  g_checks++;
  if (bPassed) {
    if (g_verbosity >= 3)
      fprintf(out, "%s/%s/%d %s \n", g_unit, g_test, g_checks, "OK");
    return;
  }
  g_failed++;
  fprintf(out, "%s/%s/%d %s at %s:%d '%s'\n", g_unit, g_test, g_checks, "FAILED", pFile, line,
          pExpr);
}

int UnitTest_getNumChecks(void)
{
  return g_checks;
}

int UnitTest_getNumFailed(void)
{
  return g_failed;
}
