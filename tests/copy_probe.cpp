// Runs one copy run's file copy in a process of its own, so that a test can give it limits the
// test itself must not have (a file-size limit, another user):
//   copy_probe backup|restore CHOSEN_FOLDER WORKING_FOLDER [FILE_SIZE_LIMIT]
// Prints "ok", or the failure's kind, error number, errno and message. Exits 0 on success, 1 on
// a failure and 2 on wrong use.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "core/variant_profile.h"
#include "platform/file_copy.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5)
        return 2;
    const bool backup = std::string_view(argv[1]) == "backup";
    const km::VariantProfile& profile = backup ? km::backupProfile() : km::restoreProfile();
    if (argc == 5) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[4], nullptr, 10)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
    }
    try {
        km::copyPair(km::planTransfers(profile.direction, QString::fromLocal8Bit(argv[2]),
                                       QString::fromLocal8Bit(argv[3])));
        std::printf("ok\n");
        return 0;
    } catch (const km::CopyError& error) {
        const km::CopyFailure& f = error.failure();
        std::printf("kind=%d number=%d errno=%d\n%s\n", int(f.kind), f.number, f.err,
                    qUtf8Printable(km::failureMessage(f, profile)));
        return 1;
    }
}
