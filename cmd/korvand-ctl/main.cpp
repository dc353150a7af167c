// korvand-ctl: the cluster control tool. It does nothing yet.
#include <cstdio>

int main() {
  std::fputs("korvand-ctl: the control tool is not built yet\n", stderr);
  return 1;
}
