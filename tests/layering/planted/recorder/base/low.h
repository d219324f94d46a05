#pragma once

#include "top/high.h"
