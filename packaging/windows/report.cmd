@echo off
rem Makes report.html from the log.log in this folder, wherever this file was
rem started from (a double-click, a console elsewhere, or Task Scheduler).
cd /d "%~dp0"
varnholt-report.exe -o report.html log.log
if errorlevel 1 exit /b %errorlevel%
echo Made %~dp0report.html: open it in any browser.
