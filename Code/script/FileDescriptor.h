// The sole owner of a POSIX file descriptor: it closes the descriptor when it
// goes, unless Close gave it back earlier and reported how that went.
#pragma once

#include <unistd.h>

#include <utility>

namespace Brimtal
{

class FileDescriptor
{
public:
    FileDescriptor() noexcept = default;
    // Takes over `descriptor`; a negative one, as a failed open returns, holds nothing.
    explicit FileDescriptor(int descriptor) noexcept : Descriptor(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : Descriptor(std::exchange(other.Descriptor, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
        {
            Close();
            Descriptor = std::exchange(other.Descriptor, -1);
        }
        return *this;
    }
    ~FileDescriptor() { Close(); }

    bool IsOpen() const noexcept { return Descriptor >= 0; }
    int Get() const noexcept { return Descriptor; }
    // Closes the descriptor now. False, with errno set, when close failed; the
    // descriptor is given back either way, and holding none is no failure.
    bool Close() noexcept { return Descriptor < 0 || close(std::exchange(Descriptor, -1)) == 0; }

private:
    int Descriptor = -1;
};

} // namespace Brimtal
