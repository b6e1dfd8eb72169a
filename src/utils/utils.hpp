// Infrastructure shared by every unit, one header per concern. Nothing here
// includes the recorder's own units: dependencies point from them to utils.
#pragma once

#include "utils/bytes.hpp"
#include "utils/counted_map.hpp"
#include "utils/errors.hpp"
#include "utils/ids.hpp"
#include "utils/msgpack.hpp"
#include "utils/names.hpp"
#include "utils/qualname.hpp"
#include "utils/record_buffer.hpp"
#include "utils/ref.hpp"
#include "utils/threads.hpp"
#include "utils/values.hpp"
#include "utils/working_directory.hpp"
