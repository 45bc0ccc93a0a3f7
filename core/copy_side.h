#pragma once

namespace km {

// Which side of a copy, or of any file operation, something happened on. The same errno means a
// missing source file on one side and a missing destination folder on the other.
enum class CopySide { Source, Destination };

} // namespace km
