#!/usr/bin/env bash
# Makes a fresh LibreOffice profile folder and prints its
# -env:UserInstallation argument. `always`: every .xlsx/.ods load
# recalculates all formulas; `never`: loads keep the saved results (LibreOffice
# still computes cells that have none). Formulas read and write in Excel's
# A1 syntax with English names. Each concurrent LibreOffice run needs its
# own profile. Usage: lo-profile.sh DIR [always|never]
set -euo pipefail
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 DIR [always|never]" >&2; exit 2; }
dir="$(realpath -m "$1")"
# LibreOffice's recalculation-on-load modes: 0 always, 1 never, 2 ask.
case "${2:-always}" in
  always) mode=0 ;;
  never) mode=1 ;;
  *) echo "usage: $0 DIR [always|never]" >&2; exit 2 ;;
esac
mkdir -p "$dir/user"
load=/org.openoffice.Office.Calc/Formula/Load
syntax=/org.openoffice.Office.Calc/Formula/Syntax
item() {
  echo "<item oor:path=\"$1\"><prop oor:name=\"$2\" oor:op=\"fuse\"><value>$3</value></prop></item>"
}
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<oor:items xmlns:oor="http://openoffice.org/2001/registry"'
  echo '    xmlns:xs="http://www.w3.org/2001/XMLSchema"'
  echo '    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
  item "$load" OOXMLRecalcMode "$mode"
  item "$load" ODFRecalcMode "$mode"
  item "$syntax" Grammar 1 # Excel A1
  item "$syntax" EnglishFunctionName true
  item "$syntax" SeparatorArg ,
  item "$syntax" SeparatorArrayCol ,
  item "$syntax" SeparatorArrayRow ";"
  echo '</oor:items>'
} >"$dir/user/registrymodifications.xcu"
echo "-env:UserInstallation=file://$dir"
