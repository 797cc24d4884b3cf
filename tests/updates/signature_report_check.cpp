// Runs validate_signature_report on a SignatureReport from a file, as the
// client does after PowerShell's inspection on Windows: the release script
// feeds it the signed test installer's report (scripts/windows/
// signature-report.sh). Prints "ok" or the refusal; exit 0, 1, or 2 for
// unusable arguments or report.
//   signature_report_check REPORT.json VERSION FINGERPRINT...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "updates/trusted_publisher.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s REPORT.json VERSION FINGERPRINT...\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    wvl::Json report;
    try {
        report = wvl::Json::parse(text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: not a JSON report: %s\n", argv[1], e.what());
        return 2;
    }
    try {
        wvl::validate_signature_report(report, argv[2], std::vector<std::string>(argv + 3, argv + argc));
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
