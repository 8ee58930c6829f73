import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { appStore } from "../../store/appStore";
import { MockBridge, WireError } from "../../testing/mockBridge";
import type { WhoCanReadiness } from "../../ipc/rbacWire";
import type { ErrorCode } from "../../ipc/wire";
import { WhoCanHandlerContext, registerRbacLinks, type WhoCanPanelRequest, type WhoCanQuery } from "./rbacLinks";
import { WhoCanButton } from "./WhoCanButton";

const secrets = { group: "", version: "v1", kind: "Secret", plural: "secrets" };
let readiness: WhoCanReadiness | WireError;
let bridge: MockBridge;
let opened: WhoCanPanelRequest[];

beforeEach(() => {
  appStore.setState({ enableRbacViewer: true });
  opened = [];
  registerRbacLinks({ accessView: () => null, openWhoCan: (r) => opened.push(r) });
  bridge = new MockBridge({
    kubernetes_rbac_who_can_check: () => {
      if (readiness instanceof WireError) throw readiness;
      return readiness;
    },
    cancel_rbac_operation: () => null,
  }).install();
});

function shown(errorCode: ErrorCode | null = "forbidden", isPinned = false) {
  return render(
    <WhoCanButton errorCode={errorCode} kind={secrets} namespaced verb="list" namespace="default" context="dev" isPinned={isPinned} />,
  );
}

describe("WhoCanButton", () => {
  it("offers the question when the scan's own listings and reviews are allowed, and asks it", async () => {
    readiness = { ready: true, missing: [] };
    shown("forbidden", true);
    fireEvent.click(await screen.findByTestId("explorer-who-can"));
    expect(screen.getByTestId("explorer-who-can")).toHaveTextContent("Who can list secrets?");
    expect(screen.queryByTestId("explorer-who-can-unavailable")).toBeNull();
    expect(opened).toEqual([
      {
        whoCan: { group: "", resource: "secrets", verb: "list", namespaced: true, namespace: "default" },
        pin: { context: "dev", namespace: "default", source: null },
      },
    ]);
    expect(bridge.callsOf("kubernetes_rbac_who_can_check")[0]).toMatchObject({ context: "dev" });
  });

  it("says in the button's place what the user may not do", async () => {
    readiness = { ready: false, missing: ["list serviceaccounts in all namespaces", "create subjectaccessreviews"] };
    shown();
    expect(await screen.findByTestId("explorer-who-can-unavailable")).toHaveTextContent(
      '"Who can list secrets?" is not offered: answering it needs permission to list serviceaccounts in all namespaces, create subjectaccessreviews.',
    );
    expect(screen.queryByTestId("explorer-who-can")).toBeNull();
    // unpinned: the active context
    expect(bridge.callsOf("kubernetes_rbac_who_can_check")[0]).toMatchObject({ context: null });
  });

  it("a check that fails is no offer either, and its error is shown as text", async () => {
    readiness = new WireError({ kind: "kubernetes", message: "<b>connection refused</b>" });
    shown();
    const reason = await screen.findByTestId("explorer-who-can-unavailable");
    expect(reason).toHaveTextContent("could not check whether you may run it (<b>connection refused</b>)");
    expect(reason.querySelector("b")).toBeNull();
    expect(screen.queryByTestId("explorer-who-can")).toBeNull();
  });

  it("inside an RBAC panel hands the query to it", async () => {
    readiness = { ready: true, missing: [] };
    const asked: WhoCanQuery[] = [];
    render(
      <WhoCanHandlerContext.Provider value={(q) => asked.push(q)}>
        <WhoCanButton errorCode="forbidden" kind={secrets} namespaced verb="list" namespace={null} context={null} isPinned={false} />
      </WhoCanHandlerContext.Provider>,
    );
    fireEvent.click(await screen.findByTestId("explorer-who-can"));
    expect(asked).toEqual([{ group: "", resource: "secrets", verb: "list", namespaced: true, namespace: null }]);
    expect(opened).toEqual([]);
  });

  it("shows nothing and checks nothing for other errors or with the RBAC viewer off", async () => {
    readiness = { ready: true, missing: [] };
    shown("timeout");
    appStore.setState({ enableRbacViewer: false });
    shown();
    await waitFor(() => expect(screen.queryByTestId("explorer-who-can")).toBeNull());
    expect(bridge.callsOf("kubernetes_rbac_who_can_check")).toEqual([]);
  });
});
