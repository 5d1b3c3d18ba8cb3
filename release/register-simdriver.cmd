@echo off
rem Registers simdriver.dll, the simulated ASIO driver, with the devices of
rem simdriver.conf beside it (or of the file SIMDRIVER_CONFIG names), as an
rem ASIO driver's installer would. Run it as administrator; /u removes them.
rem The registration records the file's path: the driver reads it whenever
rem it is opened (SIMDRIVER_CONFIG in the engine's process names another).
setlocal
if "%SIMDRIVER_CONFIG%"=="" set "SIMDRIVER_CONFIG=%~dp0simdriver.conf"
if /i "%~1"=="/u" (
  regsvr32 /s /u "%~dp0simdriver.dll"
) else (
  regsvr32 /s "%~dp0simdriver.dll"
)
if errorlevel 1 (
  echo register-simdriver: regsvr32 failed with status %errorlevel%
  exit /b 1
)
echo register-simdriver: the devices of %SIMDRIVER_CONFIG% are registered
