#include "token/P15File.h"
