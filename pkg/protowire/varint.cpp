#include "pkg/protowire/varint.h"
