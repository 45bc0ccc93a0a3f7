#pragma once

// What the program knows about kinds of file systems. A file system is known by the type name the
// mount table gives it ("vfat", "fuse.kio-fuse") or by the magic number statfs() reports for it;
// nothing here asks the system: callers find the name or the number, and these say what it means.

#include <QString>
#include <QtGlobal>

namespace km {

// Held in memory (tmpfs, ramfs): what is written there is gone at the next power-off.
bool isMemoryFileSystem(quint32 magic);

// A network share (NFS, SMB): other computers may write there while this one sees it read-only.
bool isNetworkFileSystem(quint32 magic);

// One of the kernel's own file systems whose readers all see one page cache and the device
// behind it, so a copy can be read back while it is still being written.
bool sharesOnePageCache(quint32 magic);

// FAT cannot hold a file of this size or more.
constexpr qint64 fatFileLimit = qint64(4) << 30;
bool isFatFileSystem(const QString& type);

// A file system of the kernel or of the system (proc, sysfs, cgroup, snap images, ...), which
// is no drive a user stores files on.
bool isPseudoFileSystem(const QString& type);

// One of the kernel's own file systems (proc, sysfs, devtmpfs, cgroup, ...), whose files are the
// system's processes, devices and settings: nothing a user keeps can be on one.
bool isKernelFileSystem(const QString& type);

// Whether an absolute path lies in /proc, /sys or /dev, where the kernel's file systems are
// mounted (and the memory drives mounted in /dev among them).
bool isKernelPlace(const QString& path);

// A desktop's bridge to the network shares it mounted for its user: one mount that holds a
// folder for each share.
enum class ShareBridge {
    None,
    Gvfs, // one folder a share: "smb-share:server=nas,share=backup"
    KioFuse, // a folder a protocol, then a host, then the share: "smb/nas/backup"
};
ShareBridge shareBridgeOf(const QString& type);

} // namespace km
