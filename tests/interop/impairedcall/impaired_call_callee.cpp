// impaired-call-callee: the answering side of an impaired call, in a process of its own.
#include "kezimpairedcall.h"

int main(int argc, char **argv)
{
  return kezimpair::run_callee(argc, argv);
}
