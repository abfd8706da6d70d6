// Who is signed in, for the pages that offer the operator more than the others: asked once per
// signed-in session and shared by every page that asks.
import { useEffect, useState } from "preact/hooks";
import { api, Me, sessionToken } from "./api";

// The operator's workspace: its people may change the settings of the whole gateway.
export const OPERATOR_WORKSPACE = "default";

let asked: { token: string | null; me: Promise<Me> } | null = null;

export function currentMe(): Promise<Me> {
  const token = sessionToken();
  if (!asked || asked.token !== token) {
    const me = api<Me>("GET", "/api/auth/me");
    asked = { token, me };
    // A failed answer is asked again next time.
    me.catch(() => {
      if (asked?.me === me) asked = null;
    });
  }
  return asked.me;
}

// The signed-in person, or null until the gateway has said who it is.
export function useMe(): Me | null {
  const [me, setMe] = useState<Me | null>(null);
  useEffect(() => {
    let live = true;
    currentMe()
      .then((m) => live && setMe(m))
      .catch(() => {
        // The page's own requests say what failed.
      });
    return () => {
      live = false;
    };
  }, []);
  return me;
}

export const isOperator = (me: Me | null) => me !== null && me.workspaceId === OPERATOR_WORKSPACE;
