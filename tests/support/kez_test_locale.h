// A locale with a decimal comma (de_DE.UTF-8) for LC_NUMERIC while the object lives, as
// a desktop start-up may apply it. scripts/setup.sh installs it; where the system lacks
// it, it is compiled into a temporary folder for this process.
#ifndef KEZ_TEST_LOCALE_H
#define KEZ_TEST_LOCALE_H

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

class CommaDecimalLocale
{
public:
  CommaDecimalLocale()
  {
    saved_ = setlocale(LC_NUMERIC, nullptr);
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
      char dir[] = "/tmp/kezlocale-XXXXXX";
      if (mkdtemp(dir)) {
        dir_ = dir;
        std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != -1) {
          setenv("LOCPATH", dir_.c_str(), 1);
          setlocale(LC_NUMERIC, "de_DE.UTF-8");
        }
      }
    }
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 0.5);
    active_ = strcmp(probe, "0,5") == 0;
  }
  ~CommaDecimalLocale()
  {
    setlocale(LC_NUMERIC, saved_.c_str());
    if (!dir_.empty()) {
      unsetenv("LOCPATH");
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) == -1)
        fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
  }
  CommaDecimalLocale(const CommaDecimalLocale &) = delete;
  CommaDecimalLocale &operator=(const CommaDecimalLocale &) = delete;

  // printf writes 0.5 as "0,5" now.
  bool active() const { return active_; }

private:
  std::string saved_, dir_;
  bool active_ = false;
};

#endif
