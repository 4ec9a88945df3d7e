// The assertion macro: location in the report, handler called, process always stops.
#define G_LOG_DOMAIN "KEZ"
#include <gtest/gtest.h>

#include "kezassert.h"

#include <cstdio>

namespace
{

// Runs failing assertions in child processes and matches what they write to stderr, with and
// without an installed handler. check_positive supplies the failing expression, and print_handler
// echoes its arguments so that the pattern can check them. Handlers are installed inside the death
// statement, so they exist in the child and don't carry over to other tests.
void check_positive(int value)
{
  KEZ_ASSERT(value > 0);
}

void print_handler(const char *domain, const char *file, int line, const char *func,
                   const char *message, gpointer user_data)
{
  fprintf(stderr, "handler[%s] %s|%s|%s|%d|%s\n", static_cast<const char *>(user_data), domain,
          file, func, line, message);
}

class AssertionTest : public ::testing::Test
{
protected:
  // The threadsafe style starts the test binary afresh for the child instead of carrying on from a
  // bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AssertionTest, PassingExpressionDoesNothing)
{
  check_positive(1);
}

TEST_F(AssertionTest, FailureNamesDomainFileLineFunctionAndExpression)
{
  EXPECT_DEATH(check_positive(0),
               "KEZ:ERROR:.*kezassert_test\\.cpp:[0-9]+:.*check_positive.*: assertion failed: "
               "\\(value > 0\\)");
}

TEST_F(AssertionTest, InstalledHandlerSeesTheFailureAndTheProcessStillStops)
{
  EXPECT_DEATH(
      {
        kez_assertion_set_handler(print_handler, (gpointer) "box");
        check_positive(-3);
      },
      "handler\\[box\\] KEZ\\|.*kezassert_test\\.cpp\\|.*check_positive.*\\|[0-9]+\\|assertion "
      "failed: \\(value > 0\\)");
}

TEST_F(AssertionTest, AssertionInsideTheHandlerStopsAtOnce)
{
  // The handler itself fails an assertion, which must not call the handler again without end. The
  // empty pattern accepts any output; what counts is that the process dies.
  EXPECT_DEATH(
      {
        kez_assertion_set_handler([](const char *, const char *, int, const char *, const char *,
                                     gpointer) { check_positive(0); },
                                  NULL);
        check_positive(0);
      },
      "");
}

} // namespace
