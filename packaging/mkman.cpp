/*
 * mkman - writes the manual page tforge.1 and the bash completion from the command line's own
 * option table, so that both know exactly the options that "tforge -?" prints. Run by the build
 * only.
 *
 * Usage: mkman <manual page> [<bash completion>]. 0 on success, 1 when a file cannot be written.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "app/CMDLINE.h"
#include "core/APP.h"

namespace {

// Text for roff: backslashes and hyphens escaped, a leading dot or quote made harmless.
std::string _Roff(std::string_view s) {
  // The result grows one character at a time and every other character is copied unchanged, so an
  // empty input gives an empty string.
  std::string r;
  for (char c : s) {
    // \e prints a backslash and \- a minus sign, so an option written "-q" appears as "\-q" in the
    // page source and shows a real minus that can be copied into a shell.
    if (c == '\\')
      r += "\\e";
    else if (c == '-')
      r += "\\-";
    else
      r += c;
  }
  // Only the first character is checked, after escaping: the help text starts a line of its own in
  // _Option, where roff would read a leading dot or quote as a request, and \& is a zero-width
  // character that keeps it as text.
  if (!r.empty() && (r[0] == '.' || r[0] == '\'')) r.insert(0, "\\&");
  return r;
}

// Removes leading and trailing spaces, tabs, CRs and LFs without copying; an empty or all-blank
// view gives an empty view.
std::string_view _Trim(std::string_view s) {
  const char* kBlanks = " \t\r\n";
  size_t First = s.find_first_not_of(kBlanks);
  if (First == std::string_view::npos) return {};
  // The length runs from the first to the last non-blank: for "  ab " First is 2 and the last
  // non-blank is at 3, so the view is 2 characters long.
  return s.substr(First, s.find_last_not_of(kBlanks) - First + 1);
}

// One option: its help text is "<blanks><text>" and, for options with arguments,
// "\n<blanks>Syntax:<blanks><syntax>".
std::string _Option(const CMDLINE_OPTION& o) {
  // Only the first newline splits: everything after it, further lines included, becomes Syntax,
  // and help text without a newline yields no syntax line.
  std::string_view Help = o.sHelp;
  std::string_view Syntax;
  size_t Nl = Help.find('\n');
  if (Nl != std::string_view::npos) {
    Syntax = Help.substr(Nl + 1);
    Help = Help.substr(0, Nl);
    Syntax = _Trim(Syntax);
    // substr(0, 7) also works on views shorter than 7, and a syntax without the "Syntax:" label is
    // kept whole, so "\t Syntax:  X" and "  X" both give "X".
    if (Syntax.substr(0, 7) == "Syntax:") Syntax = _Trim(Syntax.substr(7));
  }
  // Each option becomes one tagged paragraph: .TP indents the text of the following line under a
  // bold tag line that holds the option name.
  std::string r = ".TP\n.B " + _Roff(o.sOption) + "\n" + _Roff(_Trim(Help)) + "\n";
  // .br starts a new line inside the same paragraph; options whose syntax ends up empty get no
  // Syntax line.
  if (!Syntax.empty()) r += ".br\nSyntax: " + _Roff(Syntax) + "\n";
  return r;
}

// The bash completion: the options of the table (and --help, -h, --version), and after an option
// its values: project files, data files by extension, erase types, device names that the program
// itself lists.
std::string _Completion(void) {
  // The three names given first are not in the option table; the table's names follow in table
  // order, spelled as written there.
  std::string Options = "--help -h --version";
  for (const CMDLINE_OPTION& o : CMDLINE_OptionTable)
    Options += std::string(" ") + o.sOption;
  // The script lowercases the previous word before the case, so option names match in any case,
  // and it lowercases the typed word before compgen; extglob is switched on first because the
  // @(...) patterns need it. _tforge_files offers directories with a slash and no trailing space
  // so that a path can be continued. Device names come from running the program being completed
  // with -listdevices, dropping lines that begin with a blank; printf %q escapes each name, and
  // want drops backslashes from the typed word so an already escaped prefix still matches.
  return "# bash completion for tforge, written by the build from its option table.\n"
         "_tforge_files() { # _tforge_files <extended glob of the names to offer, or empty for all>\n"
         "  local IFS=$'\\n' f\n"
         "  COMPREPLY=()\n"
         "  for f in $(compgen -f -- \"$cur\"); do\n"
         "    if [ -d \"$f\" ]; then COMPREPLY+=(\"$f/\")\n"
         "    elif [ -z \"$1\" ] || [[ ${f,,} == $1 ]]; then COMPREPLY+=(\"$f\"); fi\n"
         "  done\n"
         "  compopt -o nospace -o filenames 2>/dev/null\n"
         "}\n"
         "_tforge() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} IFS=$' \\t\\n'\n"
         "  shopt -s extglob\n"
         "  case ${prev,,} in\n"
         "  -openprj | -saveprjas) _tforge_files '*.tforge'; return ;;\n"
         "  -open | -merge) _tforge_files '*.@(hex|mcs|mot|srec|s19|s28|s37|s|elf|bin|raw|tforge)'; return "
         ";;\n"
         "  -saveas | -savecfg | -savedat | -tforgelog | -xrelaylog | -recordstore | -exportrecords | "
         "-xrelaydevicesxmlpath)\n"
         "    _tforge_files ''; return ;;\n"
         "  -erasetype) COMPREPLY=($(compgen -W 'sectors chip none' -- \"$cur\")); return ;;\n"
         "  -clock) COMPREPLY=($(compgen -W 'auto' -- \"$cur\")); return ;;\n"
         "  -device | -listdevices)\n"
         "    local name want=${cur//\\\\/}\n"
         "    COMPREPLY=()\n"
         "    while IFS= read -r name; do\n"
         "      [[ $name == \"$want\"* ]] && COMPREPLY+=(\"$(printf '%q' \"$name\")\")\n"
         "    done < <(\"${COMP_WORDS[0]}\" -hide -q -listdevices -exit 2>/dev/null | grep -v '^ ')\n"
         "    return ;;\n"
         "  esac\n"
         "  if [[ $cur == -* || $cur == '?' ]]; then\n"
         "    COMPREPLY=($(compgen -W '" +
         Options +
         "' -- \"${cur,,}\"))\n"
         "  else\n"
         "    _tforge_files '*.@(tforge|hex|mcs|mot|srec|s19|s28|s37|s|elf|bin|raw)'\n"
         "  fi\n"
         "}\n"
         "complete -F _tforge tforge\n";
}

// Writes Text byte for byte ("wb", no newline conversion); it returns true only when opening,
// writing and closing all succeed, and each failure is reported once through perror with the path.
bool _WriteFile(const char* sPath, const std::string& Text) {
  std::FILE* f = std::fopen(sPath, "wb");
  if (f == nullptr) {
    std::perror(sPath);
    return false;
  }
  bool Ok = std::fwrite(Text.data(), 1, Text.size(), f) == Text.size();
  // fclose comes first in the && so the file is closed even after a short write; a failing close,
  // which can lose buffered data, also makes the result false.
  Ok = std::fclose(f) == 0 && Ok;
  if (!Ok) std::perror(sPath);
  return Ok;
}

} // namespace

int main(int argc, char** argv) {
  // One path writes only the manual page; a second path also writes the bash completion.
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: mkman <manual page> [<bash completion>]\n");
    return 1;
  }
  // Major 1, minor 5 and an empty suffix give "V1.05", because %.2d pads the minor number to two
  // digits; snprintf cuts any longer result to fit the 32-byte buffer.
  char acVersion[32];
  std::snprintf(acVersion, sizeof(acVersion), "V%d.%.2d%s", APP_VERSION_MAJOR, APP_VERSION_MINOR,
                APP_VERSION_SUFFIX);
  std::string Page;
  // APP_PRODUCT_NAME, APP_COMPANY_NAME and, further down, TFORGE_GUIDE_PATH are joined with
  // neighbouring literals at compile time, so they have to expand to string literals; the date
  // field of .TH is left empty.
  Page +=
      ".TH TFORGE 1 \"\" \"" APP_PRODUCT_NAME " " + std::string(acVersion) + "\" \"" APP_COMPANY_NAME "\"\n";
  Page += ".SH NAME\ntforge \\- program the flash memory of microcontrollers through an X\\-Relay probe\n";
  Page += ".SH SYNOPSIS\n.B tforge\n[\\fIproject\\fR.tforge] [\\fIoption\\fR...]\n";
  // This is fixed text, not taken from the option table, unlike the OPTIONS section that follows.
  Page += ".SH DESCRIPTION\n"
          "T\\-Forge erases, blank\\-checks, programs, verifies and reads back the flash memory of a target, "
          "secures it or starts its application, or runs the whole production cycle in one command. "
          "It is a desktop program that can be driven entirely from its command line.\n"
          ".PP\n"
          "Options are matched without regard to case. Setting options apply "
          "wherever they stand; the actions run in the order written. An option that takes a value "
          "and the arguments after it that do not begin with \\- (or are a number with a sign) are "
          "joined without a blank; an "
          "option without a value takes no text after it. Every argument is checked before any "
          "action runs: an unknown option ends the run with exit status 1. In file names a comma ends the "
          "name unless the name is in double quotes. Addresses are hexadecimal, with or without "
          "0x; two of them are separated by a comma, the second one is the last address of the range.\n"
          ".PP\n"
          "Without a display the program runs headless and ends after its actions, as if "
          "\\fB\\-exit\\fR had been given; its log lines then also appear on standard output.\n";
  Page += ".SH OPTIONS\n";
  // There is one entry per table row, in table order, each built by _Option.
  for (const CMDLINE_OPTION& o : CMDLINE_OptionTable)
    Page += _Option(o);
  Page += ".SH EXIT STATUS\n0 when every action succeeded, 1 after any error.\n";
  Page +=
      ".SH ENVIRONMENT\n"
      ".TP\n.B TFORGE_SETTINGS_DIR\nThe folder of every settings file, the default project and the "
      "program log file.\n"
      ".TP\n.B XDG_CONFIG_HOME\nThe settings folder is $XDG_CONFIG_HOME/KORVEN (default ~/.config/KORVEN); "
      "an installed program keeps its default project there too.\n"
      ".TP\n.B XDG_STATE_HOME\nAn installed program writes its log file to $XDG_STATE_HOME/KORVEN "
      "(default ~/.local/state/KORVEN).\n"
      ".TP\n.B XRELAY_SIM_CONFIG\nThe configuration file of the simulated probes.\n"
      ".TP\n.B XRELAY_SIM_DIR\nWhere the simulated targets keep their flash and files "
      "(default $XDG_STATE_HOME/KORVEN/xrelay\\-sim).\n";
  Page +=
      ".SH FILES\n"
      ".TP\n.I TForgeSettings.ini\nThe global settings.\n"
      ".TP\n.I ETC/TForge/Flash.csv\nThe external flash device list, in the program directory.\n"
      ".TP\n.I libxrelayarm.so\nThe probe library, in the program directory.\n"
      ".TP\n.IR project _Records.spool\nBoard records that did not reach the record store (an SQLite file "
      "or a PostgreSQL server, RecordStore in the project's PRODUCTION section or \\fB\\-recordstore\\fR), "
      "beside the project; the next run sends them first.\n"
      ".TP\n.I " TFORGE_GUIDE_PATH "\nThe user guide (HTML), which Help \\(-> \\(lqT\\-Forge user guide\\(rq "
      "opens in the web browser.\n";
  Page += ".SH SEE ALSO\nThe T\\-Forge user guide: \\fI" TFORGE_GUIDE_PATH "\\fR\n";
  // The manual page is written first; if that fails, the completion is neither built nor written.
  if (!_WriteFile(argv[1], Page)) return 1;
  // && binds tighter than ?:, and its short circuit builds the completion only when a second path
  // is given; a result of 1 here then means that this file failed.
  return argc == 3 && !_WriteFile(argv[2], _Completion()) ? 1 : 0;
}
