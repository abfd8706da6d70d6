// Off-box backups of the gateway's data to object storage, made on request here (the gateway also
// makes one a day by itself when object storage is set up).
import { useEffect, useState } from "preact/hooks";
import { api, ApiError, errorText } from "../api";
import { ErrorLine, formatTime, SectionState, useAction, useLoader, usePaged } from "../ui";

interface BackupStatus {
  configured: boolean;
  endpoint?: string;
  bucket?: string;
  backups: string[];
  listingError?: string;
}

const NOT_SET_UP =
  "Object storage for backups is not set up: give the gateway BACKUP_S3_ENDPOINT, BACKUP_S3_BUCKET, " +
  "BACKUP_S3_ACCESS_KEY_ID and BACKUP_S3_SECRET_ACCESS_KEY (and BACKUP_S3_REGION if needed), then restart it.";

interface BackupDone {
  key: string;
  bytes: number;
  at: string;
}

function size(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

// The admin route answers a bare status; what each one means here.
function backupFailure(err: unknown): string {
  if (!(err instanceof ApiError)) return errorText(err);
  switch (err.status) {
    case 503:
      return NOT_SET_UP;
    case 409:
      return "A backup is already running: wait for it to finish.";
    case 500:
      return "The backup failed: the database could not be exported, a file of the data folder could not be read, or the object storage refused it. The gateway's log says why.";
    default:
      return errorText(err);
  }
}

export function Backups() {
  const [status, refresh] = useLoader(() => api<BackupStatus>("GET", "/api/admin/backup"));
  const [done, setDone] = useState<BackupDone | null>(null);
  const { busy, error, run } = useAction();
  useEffect(() => {
    void refresh();
  }, []);
  const s = status.data;
  const [stored, pager] = usePaged(s?.backups ?? null, "Pages of stored backups");

  const backUp = () =>
    void run(async () => {
      const r = await api<{ key: string; bytes: number }>("POST", "/api/admin/backup");
      setDone({ ...r, at: new Date().toISOString() });
      void refresh();
    }, backupFailure);

  return (
    <section class="card" aria-labelledby="backups-title">
      <h2 id="backups-title">Backups</h2>
      <p class="muted">
        One archive goes to your object storage: the whole database, the password vaults, the notes and chat transcripts,
        the uploads and the secret store, sealed (its key file never leaves this machine: keep a copy of it apart). The
        newest 14 are kept. When object storage is set up, the gateway also makes one every day.
      </p>
      <SectionState loaded={status} what="where backups go" />
      {s && !s.configured && <p class="notice">{NOT_SET_UP}</p>}
      {s && s.configured && (
        <p>
          Backups go to the bucket <code>{s.bucket}</code> at <code>{s.endpoint}</code>.
        </p>
      )}
      {s?.listingError && (
        <p class="error" role="alert">
          Could not list the stored backups: {s.listingError}
        </p>
      )}
      {s && s.configured && !s.listingError && (
        <p class="muted">{s.backups.length === 0 ? "No backups stored yet." : `${s.backups.length} stored, newest first:`}</p>
      )}
      {stored.length > 0 && (
        <ul class="list" aria-label="Stored backups">
          {stored.map((k) => (
            <li class="item" key={k}>
              <code>{k}</code>
            </li>
          ))}
        </ul>
      )}
      {pager}
      {done && (
        <p class="notice" role="status">
          Backed up at {formatTime(done.at)}: <code>{done.key}</code>, {size(done.bytes)}.
        </p>
      )}
      <ErrorLine error={error} prefix="Could not back up." />
      <button type="button" disabled={busy} onClick={backUp}>
        {busy ? "Backing up…" : "Back up now"}
      </button>
    </section>
  );
}
