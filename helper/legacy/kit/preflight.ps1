# Quillmar School migration preflight: checks the existing installation, its database identity
# and the free space before the final backup. Changes nothing; stops at the first failed check.
[CmdletBinding()]
param(
    [Parameter(Mandatory = $true)][string]$Psql,
    [Parameter(Mandatory = $true)][string]$BackupDirectory,
    [string]$InstallRoot = (Join-Path $env:ProgramData 'Quillmar Bytes\ZOLT Zuvi')
)
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version Latest

function Stop-Preflight([string]$Message) { throw $Message }

function Assert-LocalUnlinked([string]$Path, [string]$LinkMessage) {
    if ($Path -notmatch '^[A-Za-z]:\\') { Stop-Preflight 'A local Windows volume is required.' }
    $item = Get-Item -LiteralPath $Path -Force
    while ($null -ne $item) {
        if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) { Stop-Preflight $LinkMessage }
        $item = if ($item -is [IO.DirectoryInfo]) { $item.Parent } else { $item.Directory }
    }
}

$root = (Resolve-Path -LiteralPath $InstallRoot).ProviderPath
$psqlPath = (Resolve-Path -LiteralPath $Psql).ProviderPath
$backup = (Resolve-Path -LiteralPath $BackupDirectory).ProviderPath
if ((Split-Path -Leaf $psqlPath).ToLowerInvariant() -ne 'psql.exe') {
    Stop-Preflight 'Select the approved PostgreSQL client.'
}

$backend = Join-Path $root 'runtime\backend'
$config = Join-Path $backend '.env'
$linked = 'A linked location requires administrator review.'
foreach ($path in @($config, $backup, $psqlPath)) { Assert-LocalUnlinked $path $linked }

$keys = 'EDGE_SCHOOL_ID', 'EDGE_NODE_ID', 'DB_NAME', 'DB_USER', 'DB_PASSWORD', 'DB_HOST', 'DB_PORT'
$values = @{}
foreach ($line in [IO.File]::ReadLines($config)) {
    foreach ($key in $keys) {
        if ($line -match ('^\s*' + $key + '\s*=(.*)$')) {
            if ($values.ContainsKey($key)) { Stop-Preflight 'Duplicate configuration field.' }
            $values[$key] = $Matches[1].Trim().Trim('"').Trim("'")
        }
    }
}

$node = [Guid]::Parse([string]$values['EDGE_NODE_ID']).ToString('D').ToLowerInvariant()
$school = [string]$values['EDGE_SCHOOL_ID']
$database = [string]$values['DB_NAME']
$user = [string]$values['DB_USER']
$password = [string]$values['DB_PASSWORD']
if ($school -notmatch '^[1-9]\d{0,18}$' -or $database -notmatch '^[A-Za-z_][A-Za-z0-9_]{0,62}$' -or
    [string]::IsNullOrEmpty($user) -or [string]::IsNullOrEmpty($password)) {
    Stop-Preflight 'Unconfirmed school database configuration.'
}

$hostName = [string]$values['DB_HOST']
if ($hostName -and $hostName -notin @('localhost', '127.0.0.1', '::1')) {
    Stop-Preflight 'Remote databases require a separately approved inventory.'
}
$server = if ($hostName) { $hostName } else { '127.0.0.1' }
$port = 5432
if ($values['DB_PORT']) {
    if (-not [int]::TryParse([string]$values['DB_PORT'], [ref]$port)) { Stop-Preflight 'Invalid port.' }
}
if ($port -lt 1 -or $port -gt 65535) { Stop-Preflight 'Invalid port.' }

# The school id is decimal digits and the node a parsed GUID before they enter the query.
$query = @"
BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY;
SELECT CASE WHEN (SELECT count(*) FROM public.schools_school) = 1
  AND EXISTS (SELECT 1 FROM public.edge_sync_schooledgenode n
              JOIN public.schools_school s ON s.id = n.school_id
              WHERE s.id = $school AND n.node_uuid = '$node'::uuid)
  THEN pg_database_size(current_database()) ELSE -1 END;
COMMIT;
"@

$names = 'PGPASSWORD', 'PGOPTIONS', 'PGCONNECT_TIMEOUT', 'PGCLIENTENCODING'
$saved = @{}
foreach ($name in $names) { $saved[$name] = [Environment]::GetEnvironmentVariable($name, 'Process') }
try {
    $env:PGPASSWORD = $password
    $env:PGOPTIONS = '-c default_transaction_read_only=on -c statement_timeout=15000 -c search_path=pg_catalog'
    $env:PGCONNECT_TIMEOUT = '5'
    $env:PGCLIENTENCODING = 'UTF8'
    $output = $query | & $psqlPath -X -w -qAt -v ON_ERROR_STOP=1 -h $server -p $port -U $user -d $database
    $code = $LASTEXITCODE
} finally {
    foreach ($name in $names) { [Environment]::SetEnvironmentVariable($name, $saved[$name], 'Process') }
}
$size = ([string]($output | Select-Object -Last 1)).Trim()
if ($code -ne 0 -or $size -notmatch '^[1-9]\d*$') {
    Stop-Preflight 'Could not verify the enrolled school and node in this database.'
}

$needed = [decimal]$size
foreach ($name in 'media', 'private') {
    $folder = Join-Path $backend $name
    if (-not (Test-Path -LiteralPath $folder)) { continue }
    Assert-LocalUnlinked $folder $linked
    foreach ($item in Get-ChildItem -LiteralPath $folder -Recurse -Force) {
        if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {
            Stop-Preflight 'A linked media or private file requires review.'
        }
        if (-not $item.PSIsContainer) { $needed += $item.Length }
    }
}

$required = 6 * $needed + 256MB
$volumes = @($backup, [IO.Path]::GetTempPath()) | ForEach-Object { [IO.Path]::GetPathRoot($_).ToUpperInvariant() } |
    Select-Object -Unique
foreach ($volume in $volumes) {
    $free = (New-Object IO.DriveInfo $volume).AvailableFreeSpace
    if ($free -lt $required) { Stop-Preflight 'Insufficient space for backup and verification.' }
}

Write-Output "School $school and Zuvi node $node match the database. Backup capacity check passed."
