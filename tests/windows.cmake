# The Windows build's tests: cross-built with the programs and run under Wine through CMake's
# cross-compiling emulator (cmake/mingw-w64-x86_64.cmake). Each program's EXCLUDE list names the cases
# that run in the Linux build only: those that ask a Python oracle (directly or for their fixtures),
# those that exercise POSIX facilities (permissions, signals, FIFOs, symbolic links, which Wine cannot
# create, /proc, names as bytes, shell scripts), and those whose expected texts spell paths with "/",
# tell names apart by case alone or use names Windows cannot hold (a trailing dot).

# Every test runs in one Wine prefix of the build's own, made once before the first of them.
set(OSKEL_WINE_ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all")
add_test(NAME windows.WinePrefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
set_tests_properties(windows.WinePrefix PROPERTIES FIXTURES_SETUP wine_prefix ENVIRONMENT "${OSKEL_WINE_ENVIRONMENT}"
                                                   TIMEOUT 300)
function(wine_test name)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix ENVIRONMENT "${OSKEL_WINE_ENVIRONMENT}")
endfunction()

# One copied file must run: the programs may import nothing but the system's own libraries.
add_test(NAME windows.ProgramsNeedNoLibrariesBesideThem
         COMMAND sh -c "for exe in \"$@\"; do ${CMAKE_OBJDUMP} -p \"$exe\" | sed -n 's/^\\s*DLL Name: //p'; done | sort -u | grep -viE '^(advapi32|bcrypt|kernel32|msvcrt|ole32|shell32|winhttp|crypt32|user32|ws2_32)\\.dll$' && exit 1 || exit 0"
                 sh $<TARGET_FILE:oskel-scan> $<TARGET_FILE:oskel>)

# add_windows_test(<layer> <name> [EXCLUDE <Suite.Case pattern>...]): one CTest test per program,
# since every start of Wine costs most of a second.
function(add_windows_test layer name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
  add_test_program(${layer} ${name})
  string(REPLACE "/" "_" prefix ${layer})
  set(target ${prefix}_${name}_test)
  set(filter "*")
  if(arg_EXCLUDE)
    list(JOIN arg_EXCLUDE ":" excluded)
    set(filter "*-${excluded}")
  endif()
  add_test(NAME windows.${target} COMMAND ${target} --gtest_filter=${filter})
  wine_test(windows.${target})
endfunction()

add_windows_test(core json EXCLUDE
  EncodeJson.MatchesPythonDumpsInEveryLayout
  ParseJson.AgreesWithPythonLoads
  PythonFloatRepr.MatchesPythonRepr
  QuoteJsonString.WritesSurrogatesAndStrayBytesAsPythonDoes)
add_windows_test(core json_text)
add_windows_test(core text EXCLUDE
  Text.CasefoldMatchesPythonStrCasefold
  Text.LowerMatchesPythonStrLower)
add_windows_test(core models)
add_windows_test(core datetime EXCLUDE
  DateTime.DifferencesInDaysMatchPythonTimedelta
  DateTime.LocalNowIsAWallClockTimeWithoutOffset
  DateTime.WeekdayAndIsoWeekMatchPython)
# A Windows death test runs the whole test again in a new process, with a temporary folder of its own.
add_windows_test(core storage EXCLUDE StateSchema.ConvertsVersionsLikePythonInt DiscardUnfinishedFiles.*)
add_windows_test(core rounding EXCLUDE
  Rounding.QuantizeHalfUpMatchesPythonDecimal
  Rounding.RoundHalfEvenMatchesPythonOnRandomValues)
add_windows_test(core platform EXCLUDE
  Browser.StartsTheFirstCommandThatRunsAndDoesNotWait
  Paths.FileUriMatchesPythonAsUri
  Paths.ResolveRootMatchesPythonRealpath
  Paths.SplitsComponentsLikePythonPathParts)
add_windows_test(core logger EXCLUDE
  Logging.FallsBackToHomeFolderWhenDataDirIsUnsetEmptyOrUnusable
  Logging.FileLineIsThePythonLiteralOfTheFieldsInOrder
  Logging.RotatesLikePythonsRotatingFileHandler
  PythonLiteral.MatchesPythonRepr)
add_windows_test(core config EXCLUDE
  CustomerConfig.BadInputGivesOneLineError
  CustomerConfig.WrittenRecordsReadBackEqualHereAndInPyYaml
  Settings.LoadCliEnvKeepsVariablesAlreadySet)
add_windows_test(core validate EXCLUDE
  ValidateConfig.ReportsEveryIssueInOrder)
add_windows_test(core resources)
add_windows_test(probe activity)
add_windows_test(probe assessment)
add_windows_test(probe cadence)
add_windows_test(probe classifier)
add_windows_test(probe customer_pages)
add_windows_test(probe excel EXCLUDE
  Excel.ChoosesTheWorksheetNamingTheInvoiceFieldsElseTheActiveOne
  Excel.FindsTheHeaderRowInTheFirstTenRows
  Excel.FormulaCellsGiveTheirSavedResults
  Excel.HostileWorkbooksStayBounded)
add_windows_test(probe filesystem EXCLUDE
  Discovery.FillsRecordsFromMetadata
  Discovery.KeepsNativeNameBytes
  Discovery.PassesOverUnreadableFolders
  Discovery.PrunesExcludedAndHiddenFolders
  Discovery.SortsFilesIntoRolesByNameAndExtension)
add_windows_test(probe findings_document EXCLUDE
  Reports.FindingsAndTreeNameOneResolvedRoot
  Reports.ProfilingReadsNothingOutsideTheRootOnAnyThread)
add_windows_test(probe html_safety EXCLUDE
  HtmlSafety.FindsDrivePathsAndHomeFolderPaths
  HtmlSafety.PathPatternsAgreeWithPythonOnRandomText
  HtmlSafety.WordBoundaryBeforeDriveLetterAgreesWithPythonForEveryCodePoint)
add_windows_test(probe installed_software EXCLUDE
  InstalledSoftware.LinuxEntries
  InstalledSoftware.MacBundlesIncludingNestedOnes
  InstalledSoftware.WindowsSignatureScan)
add_windows_test(probe opportunities)
add_windows_test(probe pipeline EXCLUDE
  Pipeline.*)
add_windows_test(probe redaction EXCLUDE
  Redaction.StableHashIsTheShortSha256
  RedactedFindings.*
  Redaction.HeaderlessSheetsLeaveNoCellInTheWrittenTwin
  Redaction.RedactsEveryComponentInBothPathFlavours)
add_windows_test(probe savings EXCLUDE
  BenchmarkAggregate.MatchesPythonDecimalSumOfManyEstimates
  Savings.HoursMatchPythonRoundOfTheQuotient)
add_windows_test(probe scanner EXCLUDE
  LegacyProbe.ResultEncodesAsItsJsonDocument)
add_windows_test(probe schema_comparison)
add_windows_test(probe shareable_header)
add_windows_test(probe sheet_profiler EXCLUDE
  SheetProfiler.AgreesWithAPythonProfileOfGeneratedSheets
  SheetProfiler.TrimMatchesPythonStrip)
add_windows_test(probe summaries)
add_windows_test(probe tree EXCLUDE
  Inventory.ListsDepthsExtensionsAndOrder
  Inventory.PassesOverUnreadableFolders
  Inventory.RecordsExclusionsAndTemporaryFiles
  Inventory.ReportsLocalModificationTimes
  Inventory.UndecodableNamesEncodeAsSurrogateEscapes)
add_windows_test(probe windows_entry)
add_windows_test(probe value_model EXCLUDE
  ValueModel.FallbackLabelIsTheTitleCasedId
  ValueModel.ValueEstimateRoundsLikePython)
add_windows_test(probe/readers csv EXCLUDE
  CsvProfile.Utf16WithItsMarkProfilesLikeUtf8
  CsvEncoding.DetectsAsPythonDecodersJudgeTheFirstBytes
  CsvEncoding.WholeFileJudgementMatchesPythonWhateverThePieces
  CsvPipeline.RandomInputsMatchPython
  CsvReader.MatchesPythonReader
  CsvReader.ReportsUnreadableDescriptor
  CsvReader.SampleMatchesPythonTextRead
  CsvSniffer.MatchesPythonSniffer)
add_windows_test(probe/readers dates EXCLUDE
  LenientDate.AcceptanceUsesTodayAsTheDefault
  LenientDate.AgreesWithDateutil
  LenientDate.AgreesWithDateutilOnGeneratedNumericShapes
  LenientDate.AgreesWithDateutilOnGeneratedTexts)
add_windows_test(probe/readers regular_file EXCLUDE
  ReadRootTest.AFolderReplacedBetweenTwoOpensIsTakenAsItIsNow
  ReadRootTest.WithoutARootOnlyTheSystemViewsAreRefused)
add_windows_test(probe/readers value_tests EXCLUDE
  ValueTests.AgreeWithPythonOnATable
  ValueTests.AgreeWithPythonOnGeneratedTexts)
add_windows_test(probe/readers xlsx EXCLUDE
  Xlsx.CutsOverlongCellTexts
  Xlsx.DateFormatTestsMatchOpenpyxl
  Xlsx.IsoDateCellsMatchOpenpyxl
  Xlsx.KeepsOnlyTheRowsAskedFor
  Xlsx.MatchesOpenpyxlOnFixtures
  Xlsx.MatchesOpenpyxlOnGeneratedWorkbooks
  Xlsx.NumberTextsMatchOpenpyxl
  Xlsx.SerialTextsMatchOpenpyxl
  Xlsx.SharedFormulaTranslationMatchesOpenpyxl
  Xlsx.TimeFormattedCellsReadAsTheTimeShown
  Xlsx.WorkbookBudgetCountsEveryReadOfAPart)
add_windows_test(cli output)
add_windows_test(cli command_line EXCLUDE
  CommandLine.ATildeInTheReportFolderMeansHome
  CommandLine.BothProgramsPrintTheirVersion)
add_windows_test(cli scan_command EXCLUDE
  ScanCommand.BrowserGetsTheAbsoluteFileUriOfARelativeReportFolder
  ScanCommand.ReportFolderProblemsFailFirstInWords
  ScanCommand.WarnsWhenThereIsNothingToScan)

# The Windows scan under Wine against the Linux scan of the same tree (test.sh builds both).
set(OSKEL_LINUX_SCAN_EXE "${CMAKE_SOURCE_DIR}/build/oskel-scan" CACHE FILEPATH
    "The Linux oskel-scan whose report the Windows build must match")
add_test(NAME windows.ScanMatchesLinux
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/windows/scan_matches_linux.py ${OSKEL_LINUX_SCAN_EXE}
                 $<TARGET_FILE:oskel-scan> ${CMAKE_CROSSCOMPILING_EMULATOR})
wine_test(windows.ScanMatchesLinux)

# The upload through WinHTTP against a loopback HTTPS intake: refused while its certificate is
# untrusted, sent once the certificate is in the user's root store.
add_executable(trust_certificate tests/windows/trust_certificate.cpp)
target_link_options(trust_certificate PRIVATE -municode)
target_link_libraries(trust_certificate PRIVATE crypt32)
add_test(NAME windows.UploadThroughWinHttp
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/windows/upload_under_wine.py $<TARGET_FILE:oskel-scan>
                 $<TARGET_FILE:trust_certificate> ${CMAKE_CROSSCOMPILING_EMULATOR})
wine_test(windows.UploadThroughWinHttp)
set_tests_properties(windows.UploadThroughWinHttp PROPERTIES TIMEOUT 300)
