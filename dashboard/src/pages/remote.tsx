// How other devices reach this gateway: the remote-access report, and the code a phone scans to pair.
import { useEffect, useState } from "preact/hooks";
import { api, ApiError, errorText } from "../api";
import { ErrorLine, SectionState, useAction, useLoader } from "../ui";

interface RemoteStatus {
  relayUrl?: string | null;
  tailscaleInstalled: boolean;
  tailscaleRunning: boolean;
  tailscaleDnsName?: string | null;
  serveUrl?: string | null;
  lanUrl?: string | null;
  recommendedUrl?: string | null;
}

interface PairPayload {
  url: string;
  workspace: string;
  v: number;
}

export function RemoteAccess() {
  const [loaded, refresh] = useLoader(() => api<RemoteStatus>("GET", "/api/remote/status"));
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    void refresh();
  }, []);
  const s = loaded.data;
  const tailscale = !s
    ? ""
    : !s.tailscaleInstalled
      ? "not installed"
      : !s.tailscaleRunning
        ? "installed, not connected"
        : s.serveUrl
          ? `connected as ${s.tailscaleDnsName ?? "this machine"}, serving this gateway`
          : `connected as ${s.tailscaleDnsName ?? "this machine"}, not serving this gateway (run quorvessan-world remote setup)`;

  async function checkAgain() {
    setChecking(true);
    await refresh();
    setChecking(false);
  }

  return (
    <section class="card" aria-labelledby="remote-title">
      <h2 id="remote-title">Remote access</h2>
      <SectionState loaded={loaded} what="the remote-access report" />
      {s && (
        <dl class="profile" aria-label="Remote access">
          <dt>Other devices use</dt>
          <dd>{s.recommendedUrl ? <code>{s.recommendedUrl}</code> : "nothing yet: no address outside this computer reaches the gateway"}</dd>
          <dt>Relay</dt>
          <dd>{s.relayUrl ? <code>{s.relayUrl}</code> : "not set up"}</dd>
          <dt>Tailscale</dt>
          <dd>{tailscale}</dd>
          <dt>Local network</dt>
          <dd>{s.lanUrl ? <code>{s.lanUrl}</code> : "no address found"}</dd>
        </dl>
      )}
      <p>
        <button type="button" class="secondary" disabled={checking} onClick={checkAgain}>
          {checking ? "Checking…" : "Check again"}
        </button>
      </p>
      <Pairing />
    </section>
  );
}

function Pairing() {
  const [shown, setShown] = useState<{ payload: PairPayload; modules: boolean[][] } | null>(null);
  const { busy, error, run } = useAction();

  const show = () =>
    void run(
      async () => {
        const payload = await api<PairPayload>("GET", "/api/pair/payload");
        // The encoder is loaded only here: most visits never draw a code.
        const { encode } = await import("uqr");
        // The quiet zone of 4 modules lets cameras find the code's edges.
        setShown({ payload, modules: encode(JSON.stringify(payload), { ecc: "M", border: 4 }).data });
      },
      (err) =>
        err instanceof ApiError && err.status === 503
          ? "No address outside this computer reaches the gateway yet: set up Tailscale or the relay, or join a network, then try again."
          : errorText(err),
    );

  return (
    <div>
      <h3>Pair a phone</h3>
      {shown ? (
        <div class="pairing">
          <QrCode modules={shown.modules} label={`Pairing code for ${shown.payload.url}`} />
          <p>
            Scan this with the phone app. It points the phone at <code>{shown.payload.url}</code>; the phone still signs in.
          </p>
          <button type="button" class="secondary" onClick={() => setShown(null)}>
            Hide the code
          </button>
        </div>
      ) : (
        <button type="button" disabled={busy} onClick={show}>
          {busy ? "Making the code…" : "Show pairing code"}
        </button>
      )}
      <ErrorLine error={error} prefix="Could not make the pairing code." />
    </div>
  );
}

// A QR code's modules drawn as one SVG path, dark on white whatever the page's colours.
function QrCode(props: { modules: boolean[][]; label: string }) {
  const size = props.modules.length;
  let d = "";
  props.modules.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) d += `M${x} ${y}h1v1h-1z`;
    }),
  );
  return (
    <svg class="qr" role="img" aria-label={props.label} viewBox={`0 0 ${size} ${size}`} shape-rendering="crispEdges">
      <rect width={size} height={size} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}
