// korvand-meta: the meta node daemon. It does nothing yet.
#include <cstdio>

int main() {
  std::fputs("korvand-meta: the meta node is not built yet\n", stderr);
  return 1;
}
