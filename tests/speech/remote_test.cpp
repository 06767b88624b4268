// Remote execution: the ssh argument vector, the remote shell line and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote.h"
#include "speech_test_util.h"

namespace orvo::speech {
namespace {

using Strings = std::vector<std::string>;

// Builds the argv that main would receive, "orvo-speech remote" followed by the words, and passes
// index 2 so parsing starts after the subcommand; the c_str pointers stay valid because words
// outlives the call.
Strings remote(const Strings& words) {
    std::vector<const char*> argv = {"orvo-speech", "remote"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    return remote_command(static_cast<int>(argv.size()), argv.data(), 2);
}

// Returns the message of an invalid_argument thrown by remote_command, or "" when the words are
// accepted; any other exception escapes and fails the test.
std::string refusal(const Strings& words) {
    try {
        (void)remote(words);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// The fixed ssh prefix that every accepted command must begin with: no TTY, no prompts, host keys
// that must already be known, no agent forwarding, and bounded timeouts; keep-alives end a silent
// session after 15 * 3 = 45 seconds.
const Strings kSshOptions = {"/usr/bin/ssh", "-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                             "-o", "ForwardAgent=no", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15",
                             "-o", "ServerAliveCountMax=3"};

// Expected argv: the fixed prefix followed by the case-specific tail.
Strings ssh_with(const Strings& tail) {
    Strings all = kSshOptions;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

TEST(Remote, ArgumentVectors) {
    struct Case {
        Strings words;
        Strings ssh;
    };
    // The "--" before the host keeps ssh from reading the host as an option, and the last element
    // is one string for the remote shell in which exec replaces the shell with orvo; --gpu-device
    // becomes an env prefix, and --engine replaces 'orvo'.
    const Case cases[] = {
        {{"--host", "gpu1", "--", "run", "m.gguf", "-p", "hi"},
         ssh_with({"--", "gpu1", "exec 'orvo' 'run' 'm.gguf' '-p' 'hi'"})},
        // every word single-quoted; a quote inside is closed, escaped and reopened
        {{"--host", "gpu1", "--", "run", "it's", "$(rm -rf ~)", "a b;c", "`x`", ""},
         ssh_with({"--", "gpu1", "exec 'orvo' 'run' 'it'\\''s' '$(rm -rf ~)' 'a b;c' '`x`' ''"})},
        {{"--host", "gpu1", "--gpu-device", "0", "--", "version"},
         ssh_with({"--", "gpu1", "exec env CUDA_VISIBLE_DEVICES='0' 'orvo' 'version'"})},
        {{"--ssh-port", "22", "--host", "u@box.lan:x", "--", "capabilities"},
         ssh_with({"-p", "22", "--", "u@box.lan:x", "exec 'orvo' 'capabilities'"})},
        {{"--host", "h", "--ssh-port", "00022", "--", "--version"}, ssh_with({"-p", "00022", "--", "h", "exec 'orvo' '--version'"})},
        {{"--host", "h", "--engine", "/opt/my orvo/orvo", "--", "reasoning", "--", "x"},
         ssh_with({"--", "h", "exec '/opt/my orvo/orvo' 'reasoning' '--' 'x'"})},
        // a later occurrence replaces an earlier one; empty port and GPU mean none
        {{"--host", "a", "--host", "b_2", "--ssh-port", "", "--gpu-device", "", "--", "models", "list"},
         ssh_with({"--", "b_2", "exec 'orvo' 'models' 'list'"})},
        // "--help" after "--" belongs to the remote command
        {{"--host", "h", "--", "serve", "--help"}, ssh_with({"--", "h", "exec 'orvo' 'serve' '--help'"})},
    };
    // The second word labels a failing case.
    for (const Case& c : cases) EXPECT_EQ(remote(c.words), c.ssh) << c.words[1];
    // Every command in this list is accepted; the refusals below show that "chat" and "RUN" are
    // not, so matching is exact and case-sensitive.
    for (std::string_view word : {"reasoning", "version", "--version", "capabilities", "run", "calculate", "transcribe",
                                  "speak", "models", "bench", "ppl", "app", "serve", "segment", "detect", "xray"})
        EXPECT_EQ(refusal({"--host", "h", "--", std::string(word)}), "") << word;
}

TEST(Remote, Refusals) {
    // Unknown options such as --json, and a host given without --host, both get this usage line.
    const std::string kUsage =
        "Use orvo remote --host HOST [--engine PATH] [--ssh-port PORT] [--gpu-device INDEX] -- COMMAND [ARGS]";
    struct Case {
        Strings words;
        std::string error;
    };
    // An empty host, a host starting with "-" and a 256-character host get the "Supply" message,
    // while shell metacharacters, whitespace, slash, newline and non-ASCII bytes get "Invalid SSH
    // host"; "00022" is accepted above, but "022222" is refused although 22222 is in range, so the
    // digit count is limited as well as the value.
    const Case cases[] = {
        {{}, "Supply a valid SSH host or configured alias"},
        {{"--json"}, kUsage},
        {{"--host", "h", "--json", "--", "run"}, kUsage},
        {{"gpu1", "--", "run"}, kUsage},
        {{"--host"}, "Missing value for --host"},
        {{"--host", "h", "--engine"}, "Missing value for --engine"},
        {{"--host", "", "--", "run"}, "Supply a valid SSH host or configured alias"},
        {{"--host", "-oProxyCommand=sh", "--", "run"}, "Supply a valid SSH host or configured alias"},
        {{"--host", std::string(256, 'a'), "--", "run"}, "Supply a valid SSH host or configured alias"},
        {{"--host", "a b", "--", "run"}, "Invalid SSH host"},
        {{"--host", "a/b", "--", "run"}, "Invalid SSH host"},
        {{"--host", "a;reboot", "--", "run"}, "Invalid SSH host"},
        {{"--host", "$(id)", "--", "run"}, "Invalid SSH host"},
        {{"--host", "a`id`", "--", "run"}, "Invalid SSH host"},
        {{"--host", "a|b", "--", "run"}, "Invalid SSH host"},
        {{"--host", "a\nb", "--", "run"}, "Invalid SSH host"},
        {{"--host", "h\xc3\xa9", "--", "run"}, "Invalid SSH host"},
        {{"--host", "h", "--engine", "", "--", "run"}, "Invalid remote engine path"},
        {{"--host", "h", "--engine", "-x", "--", "run"}, "Invalid remote engine path"},
        {{"--host", "h", "--engine", "orvo\nreboot", "--", "run"}, "Invalid remote engine path"},
        {{"--host", "h", "--engine", "orvo\r", "--", "run"}, "Invalid remote engine path"},
        {{"--host", "h", "--ssh-port", "0", "--", "run"}, "SSH port must be 1..65535"},
        {{"--host", "h", "--ssh-port", "65536", "--", "run"}, "SSH port must be 1..65535"},
        {{"--host", "h", "--ssh-port", "022222", "--", "run"}, "SSH port must be 1..65535"},
        {{"--host", "h", "--ssh-port", "2a", "--", "run"}, "SSH port must be 1..65535"},
        {{"--host", "h", "--ssh-port", "-22", "--", "run"}, "SSH port must be 1..65535"},
        {{"--host", "h", "--gpu-device", "1234", "--", "run"}, "GPU device must be an index"},
        {{"--host", "h", "--gpu-device", "a", "--", "run"}, "GPU device must be an index"},
        {{"--host", "h", "--gpu-device", "0;x", "--", "run"}, "GPU device must be an index"},
        {{"--host", "h"}, "Put the remote Orvo command after --"},
        {{"--host", "h", "--"}, "Put the remote Orvo command after --"},
        {{"--host", "h", "--", "chat"}, "Unsupported remote Orvo command"},
        {{"--host", "h", "--", "sh", "-c", "id"}, "Unsupported remote Orvo command"},
        {{"--host", "h", "--", "RUN"}, "Unsupported remote Orvo command"},
    };
    // The last word labels a failing case; an empty case has none.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.words), c.error) << (c.words.empty() ? "" : c.words.back());
}

TEST(Remote, ShellQuote) {
    // The empty string becomes a pair of quotes, so it survives as an empty argument.
    EXPECT_EQ(shell_quote(""), "''");
    // Each single quote becomes the sequence quote, backslash-quote, quote: it closes the quoting,
    // adds an escaped quote and reopens.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // Worked example: an opening quote, then two copies of the escaped-quote sequence, then a
    // closing quote.
    EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
    // Backslashes, dollar signs, double quotes and newlines are literal inside single quotes, so
    // they pass through unchanged.
    EXPECT_EQ(shell_quote("\\ $HOME \"x\"\n"), "'\\ $HOME \"x\"\n'");
    // A NUL byte cannot be carried in a shell argument, so it is refused.
    EXPECT_THROW((void)shell_quote(std::string("a\0b", 3)), std::invalid_argument);
}

// The quoted line means, to a POSIX shell, exactly the words it was built from.
TEST(Remote, RemoteLineRoundTripsThroughASh) {
    // The words cover command substitution, spaces, a glob, backticks, an empty word, a lone
    // backslash, a double quote and a mix of quotes with a semicolon.
    const Strings words = {"run", "it's", "$(echo no)", "a b", "*", "`x`", "", "\\", "\"", "'';'"};
    Strings args = {"--host", "h", "--engine", "printf", "--"};
    args.insert(args.end(), words.begin(), words.end());
    // "exec 'printf' 'run' ..." with printf as the engine: swap in a format that shows each word.
    std::string line = remote(args).back();
    ASSERT_TRUE(line.starts_with("exec 'printf' "));
    // Swapping the quoted engine for printf '%s\n' makes each following word print on its own
    // line; the rest of the line stays exactly as remote_command built it.
    line = "exec printf '%s\\n' " + line.substr(std::string("exec 'printf' ").size());
    orvo::test::RunSpec sh;
    // The local /bin/sh parses the line the way a POSIX shell on the remote side would.
    sh.argv = {"/bin/sh", "-c", line};
    auto r = orvo::test::run_process(sh);
    std::string want;
    for (const std::string& w : words) want += w + "\n";
    // Matching output means no word was split, expanded, globbed or dropped.
    EXPECT_EQ(r.out, want);
}

TEST(Remote, RunsTheSystemSshClient) {
    // A refusal starts nothing and says nothing else.
    auto refused = test::run_speech({"remote", "--host", "bad host", "--", "version"});
    // A refusal exits with status 2 and prints only the error line, without the notice shown
    // below.
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "error: Invalid SSH host\n");

    // A port on this machine where nothing listens: ssh itself fails, and its status is ours.
    test::TempDir home;
    // Nothing listens on port 1 at loopback, so ssh fails to connect, and the temporary HOME keeps
    // it away from the real home directory.
    auto r = test::run_speech({"remote", "--host", "127.0.0.1", "--ssh-port", "1", "--", "version"},
                              {"HOME=" + home.path()});
    EXPECT_TRUE(r.exited);
    // 255 is the status ssh exits with on its own errors, passed through unchanged.
    EXPECT_EQ(r.status, 255);
    // Before ssh starts, a notice on stderr says that paths and model files refer to the remote
    // machine.
    EXPECT_TRUE(r.err.starts_with("Orvo: running on 127.0.0.1 over SSH; paths and model files are remote.\n")) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace orvo::speech
