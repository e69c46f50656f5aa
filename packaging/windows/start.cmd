@echo off
rem Starts the decoy in this folder, where it finds config.ini and Message.ini
rem and writes log.log, wherever this file was started from (a double-click,
rem a console elsewhere, or Task Scheduler, which starts in system32).
cd /d "%~dp0"
varnholt.exe
